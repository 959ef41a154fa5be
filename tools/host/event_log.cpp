#include "event_log.hpp"

#include "common/event_log.hpp"

namespace kestrum::tools {

void log_event(std::string_view text) {
    // Written by the logger's own thread: a stalled standard error never holds up the host.
    static common::EventLogger logger(common::stderr_sink("kestrum-host: "));
    logger.write(text);
}

}  // namespace kestrum::tools
