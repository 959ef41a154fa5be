// kestrum-connect against a real relay and host on loopback, each test with its own processes,
// ports and data folders.

#include <gtest/gtest.h>
#include <signal.h>

#include <charconv>
#include <fstream>
#include <memory>

#include "png_reader.hpp"
#include "process.hpp"

namespace kestrum::tools::testing {
namespace {

namespace fs = std::filesystem;

// Given to the host and, unless a test overrides it, to the viewer as well. Both must use the same
// one for a session to be accepted.
constexpr std::string_view kPassword = "correct horse";
// The status the viewer prints once the host has accepted it.
constexpr std::string_view kAccepted = "Click the picture to control. Esc releases.";
// How long a relay or host may take to print its first line, and how long a text may take to reach
// the host's log.
constexpr auto kStartLimit = 10s;
// Bounds the reading of one viewer's output, which must outlast the --seconds values used below.
constexpr auto kRunLimit = 30s;

struct Statistics {
    unsigned fps = 0;
    unsigned kbps = 0;
    unsigned ms = 0;
};

// "N fps   N kbps   N ms"
std::optional<Statistics> parse_statistics(std::string_view line) {
    Statistics s;
    // Field and unit go together by index, in the order of the line.
    unsigned* fields[] = {&s.fps, &s.kbps, &s.ms};
    const std::string_view units[] = {" fps   ", " kbps   ", " ms"};
    for (int i = 0; i < 3; ++i) {
        // Each round reads one number and cuts it off with its unit. "30 fps   1234 kbps   7 ms"
        // becomes "1234 kbps   7 ms", then "7 ms", then nothing.
        auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), *fields[i]);
        if (error != std::errc() ||
            !std::string_view(end, line.data() + line.size()).starts_with(units[i])) {
            return std::nullopt;
        }
        line.remove_prefix(static_cast<std::size_t>(end - line.data()) + units[i].size());
    }
    // Text left after the last unit means this was some other line.
    return line.empty() ? std::optional(s) : std::nullopt;
}

// {"fps":N,"kbps":N,"ms":N}
std::optional<Statistics> parse_json_statistics(std::string_view line) {
    Statistics s;
    // sscanf counts the numbers it stored, so 3 is reached at "ms" whatever follows. Lines with
    // further members such as "lost" are therefore accepted, and the check for a closing brace
    // makes sure the line is complete. The copy supplies the terminating null that sscanf needs.
    if (std::sscanf(std::string(line).c_str(), R"({"fps":%u,"kbps":%u,"ms":%u})", &s.fps, &s.kbps,
                    &s.ms) != 3 ||
        !line.ends_with('}')) {
        return std::nullopt;
    }
    return s;
}

// What one viewer run printed, sorted by take() as the lines come in. The exit status and the
// errors are filled in by finish(); the status stays none if the viewer was still running then.
struct Outcome {
    std::optional<int> exit_status;
    std::vector<std::string> statuses;
    std::vector<Statistics> statistics;
    std::string errors;

    std::string last_status() const { return statuses.empty() ? "" : statuses.back(); }
    // Both numbers must be above zero in the same line, so frames were counted and data arrived in
    // the same report.
    bool saw_pictures() const {
        return std::any_of(statistics.begin(), statistics.end(),
                           [](const Statistics& s) { return s.fps > 0 && s.kbps > 0; });
    }
};

// Text for failure messages, so a failed check shows the whole run and not just the value that
// differed.
std::string describe(const Outcome& outcome) {
    std::string text = "exit " + (outcome.exit_status ? std::to_string(*outcome.exit_status)
                                                      : std::string("(still running)"));
    for (const auto& status : outcome.statuses) {
        text += "\n  status: " + status;
    }
    text += "\n  " + std::to_string(outcome.statistics.size()) + " statistics lines";
    return text + "\n  stderr: " + outcome.errors;
}

// Starts the three programs and collects what the viewer prints. A test that needs a session calls
// start_relay() first, then start_host(), which takes the relay's addresses, and then runs the
// viewer with connect_spec(). Without a relay the viewer is pointed at an address where a
// connection is expected to fail.
class Connect : public ::testing::Test {
  protected:
    // Port 0 lets the system choose, so tests running side by side do not collide; the ready line
    // then tells which ports were taken.
    void start_relay() {
        relay_ = std::make_unique<Process>(
            ProcessSpec{.program = KESTRUM_RELAY_PROGRAM,
                        .args = {"--listen", "127.0.0.1:0", "--udp", "127.0.0.1:0", "--data",
                                 (dir_.path() / "relay").string()}},
            dir_.path() / "relay.log");
        auto ready = relay_->read_line(kStartLimit);
        ASSERT_TRUE(ready && ready->starts_with("kestrum-relay ready ")) << relay_->errors();
        relay_tcp_ = field(*ready, "tcp=");
        relay_udp_ = field(*ready, "udp=");
    }

    void start_host(std::vector<std::string> extra = {}) {
        // The picture size matters to the snapshot test, which works out its sample points from
        // 640 by 360.
        std::vector<std::string> args{"--relay",  relay_tcp_, "--relay-udp",
                                      relay_udp_, "--data",   (dir_.path() / "host").string(),
                                      "--size",   "640x360"};
        args.insert(args.end(), extra.begin(), extra.end());
        host_ = std::make_unique<Process>(
            ProcessSpec{.program = KESTRUM_HOST_PROGRAM,
                        .args = args,
                        .environment = {{"KESTRUM_HOST_PASSWORD", std::string(kPassword)}}},
            dir_.path() / "host.log");
        // The host's first line of output is its id, so having read it also means the host has
        // come up.
        auto id = host_->read_line(kStartLimit);
        ASSERT_TRUE(id) << host_->errors();
        host_id_ = *id;  // as the host shows it: "123 456 7890"
        // The same id without spaces, as the pins file writes it.
        host_id_digits_ = host_id_;
        std::erase(host_id_digits_, ' ');
    }

    ProcessSpec connect_spec(std::vector<std::string> args,
                             std::map<std::string, std::optional<std::string>> environment = {}) {
        // The viewer's data folder lies inside the test's own folder, so the pins of the person
        // running the tests are neither read nor changed.
        std::map<std::string, std::optional<std::string>> base{
            {"KESTRUM_RELAY", relay_tcp_.empty() ? "127.0.0.1:1" : relay_tcp_},
            {"KESTRUM_RELAY_UDP", relay_udp_.empty() ? "127.0.0.1:1" : relay_udp_},
            {"KESTRUM_PASSWORD", std::string(kPassword)},
            {"XDG_DATA_HOME", viewer_data().string()},
        };
        // A test's entry replaces the default. One without a value stays in the map as none, which
        // makes Process remove the variable from the child's environment.
        for (auto& [name, value] : environment) {
            base[name] = value;
        }
        return ProcessSpec{.program = KESTRUM_CONNECT_PROGRAM,
                           .args = std::move(args),
                           .environment = std::move(base)};
    }

    // Every viewer logs to the same file, which is emptied at each start, so finish() has to read
    // the errors before the next run begins.
    std::unique_ptr<Process> start_connect(const ProcessSpec& launch) {
        return std::make_unique<Process>(launch, dir_.path() / "connect.log");
    }

    // Reads the viewer's output until a statistics line shows pictures.
    void wait_for_pictures(Process& connect, Outcome& outcome) {
        const auto give_up = std::chrono::steady_clock::now() + kRunLimit;
        // Stops at the first line that shows pictures; the lines read up to then are kept in the
        // outcome for finish() to add to.
        while (!outcome.saw_pictures() && std::chrono::steady_clock::now() < give_up) {
            auto line = connect.read_line(1s);
            if (line) {
                take(*line, outcome);
            } else if (!connect.wait(0ms).has_value()) {
                continue;
            } else {
                break;
            }
        }
    }

    // Pass in the outcome of wait_for_pictures() to keep the lines it has already taken; they
    // cannot be read from the pipe again.
    Outcome finish(Process& connect, Outcome outcome = {}) {
        // Output is read to its end before waiting. A viewer with much to print could otherwise
        // block on a full pipe and never exit.
        for (const auto& line : connect.read_lines_to_end(kRunLimit)) {
            take(line, outcome);
        }
        outcome.exit_status = connect.wait(5s);
        outcome.errors = connect.errors();
        return outcome;
    }

    Outcome run_connect(const ProcessSpec& launch) {
        auto connect = start_connect(launch);
        return finish(*connect);
    }

    fs::path viewer_data() const { return dir_.path() / "viewer"; }
    // Where the viewer keeps its pins below the XDG_DATA_HOME that connect_spec() sets; the two
    // must agree.
    fs::path pins_file() const { return viewer_data() / "Kestrum" / "host-pins.txt"; }

    void write_pins(std::string_view text) {
        // The viewer may not have run yet, so its folder may not exist. The stream is a temporary,
        // so the file is closed and complete when the statement ends.
        fs::create_directories(pins_file().parent_path());
        std::ofstream(pins_file(), std::ios::binary) << text;
    }

    // Waits until the host's log holds `text`.
    bool host_logged(std::string_view text) {
        // The host writes its log in its own time, perhaps after the viewer has exited, so a
        // single look could come too early.
        const auto give_up = std::chrono::steady_clock::now() + kStartLimit;
        while (std::chrono::steady_clock::now() < give_up) {
            if (host_->errors().find(text) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    static std::string field(std::string_view line, std::string_view name) {
        // The name must occur in the line. With "tcp=" the result runs from after the equals sign
        // to the next space; for the last field there is no space, and the count then reaches to
        // the end of the line.
        auto start = line.find(name) + name.size();
        return std::string(line.substr(start, line.find(' ', start) - start));
    }

    static void take(const std::string& line, Outcome& outcome) {
        // The statistics forms are tried first because they are strict. Whatever matches nothing
        // is kept as a status, so an unexpected line shows up where a test compares the whole
        // list.
        if (auto s = parse_statistics(line)) {
            outcome.statistics.push_back(*s);
        } else if (auto j = parse_json_statistics(line)) {
            outcome.statistics.push_back(*j);
        } else if (line.starts_with("{\"status\":\"") && line.ends_with("\"}")) {
            // The opening {"status":" is 11 characters and the closing "} is 2.
            // {"status":"Disconnected"} has 25, and 25 - 13 = 12 is the length of the text.
            outcome.statuses.push_back(line.substr(11, line.size() - 13));
        } else {
            outcome.statuses.push_back(line);
        }
    }

    // Declared first and so destroyed last: the host and the relay are killed before the folder
    // with their data and logs is removed.
    TempDir dir_;
    std::unique_ptr<Process> relay_;
    std::unique_ptr<Process> host_;
    std::string relay_tcp_;
    std::string relay_udp_;
    std::string host_id_;
    std::string host_id_digits_;
};

struct Bar {
    const char* name;
    Rgb colour;
};

// The host's colour bars, left to right, as the viewer shows them.
constexpr Bar kBars[8] = {
    {"white", {255, 255, 255}}, {"yellow", {255, 255, 0}},  {"cyan", {0, 255, 255}},
    {"green", {0, 255, 0}},     {"magenta", {255, 0, 255}}, {"red", {255, 0, 0}},
    {"blue", {0, 0, 255}},      {"black", {0, 0, 0}},
};

bool close_to(Rgb seen, Rgb expected) {
    // 215 passes for 255 and 214 does not. Any two bars differ by 255 in at least one channel, so
    // a colour can never match two of them.
    auto near = [](int a, int b) { return std::abs(a - b) <= 40; };
    return near(seen.r, expected.r) && near(seen.g, expected.g) && near(seen.b, expected.b);
}

TEST_F(Connect, ShowsTheHostsPictureAndWritesItsSnapshot) {
    start_relay();
    start_host();
    const auto snapshot = dir_.path() / "snapshot.png";
    auto outcome = run_connect(
        connect_spec({host_id_, "--json", "--seconds", "4", "--snapshot", snapshot.string()}));

    EXPECT_EQ(outcome.exit_status, 0) << describe(outcome);
    // The full list is compared: the accepted text once, and no other status before or after it.
    EXPECT_EQ(outcome.statuses, std::vector<std::string>{std::string(kAccepted)})
        << describe(outcome);
    EXPECT_EQ(outcome.errors, "");
    EXPECT_TRUE(outcome.saw_pictures()) << describe(outcome);
    // Shows that the session was closed in an orderly way when the seconds ran out, as seen from
    // the host.
    EXPECT_TRUE(host_logged("the viewer said goodbye")) << host_->errors();

    auto picture = read_png(snapshot);
    ASSERT_TRUE(picture) << describe(outcome);
    ASSERT_EQ(picture->width, 640u);
    ASSERT_EQ(picture->height, 360u);
    // Three rows through the bars, below the frame counter and far enough apart that the
    // moving cursor can cover at most one of them.
    for (int bar = 0; bar < 8; ++bar) {
        // A bar is 640 / 8 = 80 pixels wide, and 40 more reaches its middle: x is 40 for the first
        // bar and 600 for the last.
        const std::uint32_t x = 640 * bar / 8 + 40;
        int matching = 0;
        for (std::uint32_t y : {80u, 130u, 180u}) {
            matching += close_to(picture->at(x, y), kBars[bar].colour) ? 1 : 0;
        }
        EXPECT_GE(matching, 2) << kBars[bar].name;
    }

    // The host's key was pinned on first contact, in the viewer's own file format.
    const auto pins = read_file(pins_file());
    EXPECT_TRUE(pins.starts_with(host_id_digits_ + " ")) << pins;
    // One line and no more: the ten digits, a space, 64 characters of key and a line feed, 76 in
    // all.
    EXPECT_EQ(pins.size(), host_id_digits_.size() + 1 + 64 + 1) << pins;
}

TEST_F(Connect, PinnedHostIsAcceptedAgainWithThePasswordOnStandardInput) {
    start_relay();
    start_host();
    // The first run pins the host's key, using the id with spaces and the password from the
    // environment.
    auto first = run_connect(connect_spec({host_id_, "--seconds", "1"}));
    ASSERT_EQ(first.exit_status, 0) << describe(first);
    const auto pins = read_file(pins_file());
    ASSERT_FALSE(pins.empty());

    // The id without spaces must lead to the same pin. The empty braces remove KESTRUM_PASSWORD,
    // so the password can come only from standard input.
    auto launch = connect_spec({host_id_digits_, "--seconds", "1"}, {{"KESTRUM_PASSWORD", {}}});
    launch.input = std::string(kPassword) + "\n";
    auto second = run_connect(launch);
    EXPECT_EQ(second.exit_status, 0) << describe(second);
    EXPECT_EQ(second.last_status(), kAccepted) << describe(second);
    // Accepting a known host must not add a second line or rewrite the first one differently.
    EXPECT_EQ(read_file(pins_file()), pins);
}

TEST_F(Connect, EndsCleanlyOnInterrupt) {
    start_relay();
    start_host();
    // No --seconds here, so the session goes on until the signal ends it.
    auto connect = start_connect(connect_spec({host_id_}));
    Outcome outcome;
    wait_for_pictures(*connect, outcome);
    // finish() runs only if the check fails, as the message is not evaluated otherwise; it then
    // adds the rest of the output and the errors.
    ASSERT_TRUE(outcome.saw_pictures()) << describe(finish(*connect, outcome));
    connect->signal(SIGINT);
    outcome = finish(*connect, std::move(outcome));
    // A viewer that simply died of SIGINT would give 128 + 2 = 130, so 0 shows that it handled the
    // signal.
    EXPECT_EQ(outcome.exit_status, 0) << describe(outcome);
    EXPECT_EQ(outcome.last_status(), kAccepted) << describe(outcome);
    EXPECT_EQ(outcome.errors, "");
    EXPECT_TRUE(host_logged("the viewer said goodbye")) << host_->errors();
}

TEST_F(Connect, SessionEndedFromTheOtherSide) {
    struct Case {
        const char* what;
        bool kill_relay;  // otherwise the host is interrupted and says goodbye
        std::string_view status;
        int exit_status;
    };
    const Case cases[] = {
        {"host ends", false, "Disconnected", 0},
        {"relay dies", true, "Connection lost", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start_relay();
        start_host();
        auto connect = start_connect(connect_spec({host_id_}));
        Outcome outcome;
        // The session has to be running before the other side goes, or this would test a failed
        // start.
        wait_for_pictures(*connect, outcome);
        ASSERT_TRUE(outcome.saw_pictures()) << describe(finish(*connect, outcome));
        if (c.kill_relay) {
            // SIGKILL leaves the relay no chance to tell anyone, so the viewer has to notice the
            // loss by itself.
            relay_->signal(SIGKILL);
        } else {
            host_->signal(SIGINT);
        }
        outcome = finish(*connect, std::move(outcome));
        EXPECT_EQ(outcome.exit_status, c.exit_status) << describe(outcome);
        EXPECT_EQ(outcome.last_status(), c.status) << describe(outcome);
        EXPECT_EQ(outcome.errors, "");
        // Ends both programs before the next case starts its own pair on new ports.
        host_.reset();
        relay_.reset();
    }
}

TEST_F(Connect, ReportsEachFailureWithTheViewersText) {
    struct Case {
        const char* what;
        bool relay;
        std::vector<std::string> host_args;  // no host when empty and `host` is false
        bool host;
        std::map<std::string, std::optional<std::string>> environment;
        std::vector<std::string> args;  // the host's ID when empty
        std::string_view status;
    };
    // Used by the first case, where the connection has to be refused and not answered by some
    // other program.
    const std::string unused = "127.0.0.1:" + std::to_string(unused_tcp_port());
    // " 1234567 " is nine characters with its spaces but seven without, and is expected to be too
    // short, so the outer spaces do not count. With no password variable at all the viewer finds
    // an empty standard input, since these runs set none. Cases without a host bring their own id.
    const Case cases[] = {
        {"relay down",
         false,
         {},
         false,
         {{"KESTRUM_RELAY", unused}},
         {"7935509711"},
         "Relay connection failed"},
        {"unknown id", true, {}, false, {}, {"1000000000"}, "That id is not registered"},
        {"wrong password",
         true,
         {},
         true,
         {{"KESTRUM_PASSWORD", "not the password"}},
         {},
         "The host did not accept"},
        {"host denies", true, {"--deny"}, true, {}, {}, "The host denied the session"},
        // Trust settings are checked before any connection is attempted, so nothing is sent
        // to this address.
        {"relay off loopback without trust settings",
         false,
         {},
         false,
         {{"KESTRUM_RELAY", "10.0.0.1:7070"},
          {"KESTRUM_RELAY_UDP", "10.0.0.1:7071"},
          {"KESTRUM_TLS_CA", {}},
          {"KESTRUM_TLS_NAME", {}}},
         {"7935509711"},
         "Set KESTRUM_TLS_CA and KESTRUM_TLS_NAME"},
        {"bad id", false, {}, false, {}, {"79355097"}, "Enter the 10 digit id"},
        {"id with a leading zero", false, {}, false, {}, {"0793550971"}, "Enter the 10 digit id"},
        {"short password",
         false,
         {},
         false,
         {{"KESTRUM_PASSWORD", " 1234567 "}},
         {"7935509711"},
         "Password is too short"},
        {"no password at all",
         false,
         {},
         false,
         {{"KESTRUM_PASSWORD", {}}},
         {"7935509711"},
         "Password is too short"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Forget the last case's ports. connect_spec() would otherwise send a case without a relay
        // to the address of one that has ended.
        relay_tcp_.clear();
        relay_udp_.clear();
        if (c.relay) {
            start_relay();
        }
        if (c.host) {
            start_host(c.host_args);
        }
        // host_id_ was set by start_host() just above, so a case with empty args must also have a
        // host.
        auto outcome = run_connect(
            connect_spec(c.args.empty() ? std::vector{host_id_} : c.args, c.environment));
        EXPECT_EQ(outcome.exit_status, 1) << describe(outcome);
        // One status and no other, so a viewer that was accepted first and failed later would not
        // pass.
        EXPECT_EQ(outcome.statuses, std::vector<std::string>{std::string(c.status)})
            << describe(outcome);
        EXPECT_EQ(outcome.errors, "");  // the status says it all
        if (c.host) {
            // The key is pinned on first contact once the host's answer opens, a Deny too; the
            // answer to a wrong password opens under no key the viewer has.
            EXPECT_EQ(read_file(pins_file()).starts_with(host_id_digits_ + " "),
                      c.what != std::string_view("wrong password"));
        }
        host_.reset();
        relay_.reset();
        // A pin left by one case would make the next case's check of the pins file meaningless.
        fs::remove_all(viewer_data());
    }
}

// Five wrong passwords from one address are free; then the host holds the address back (2 s,
// then 4 s, ...) and the viewer is told so, not that the relay failed. The attempts are bounded:
// one that is slow to start may still be heard and fail its password, doubling the wait.
TEST_F(Connect, RepeatedWrongPasswordsEndInTooManyAttempts) {
    start_relay();
    start_host();
    const auto launch = connect_spec({host_id_}, {{"KESTRUM_PASSWORD", "not the password"}});
    std::vector<std::string> seen;
    // At most 20 runs, of which at most 10 count; a busy host uses up a run but adds nothing to
    // the list.
    for (int attempt = 0; attempt < 20 && seen.size() < 10; ++attempt) {
        auto outcome = run_connect(launch);
        EXPECT_EQ(outcome.exit_status, 1) << describe(outcome);
        if (outcome.last_status() == "Host is busy") {
            continue;  // the host was still finishing with the last attempt
        }
        seen.push_back(outcome.last_status());
        if (seen.back() == "Too many attempts") {
            break;
        }
    }
    // Five refused passwords and the one that was turned away make six at least.
    ASSERT_GE(seen.size(), 6u);
    EXPECT_EQ(seen.back(), "Too many attempts");
    // With the last answer taken off, all the others must be the ordinary refusal, however many
    // there were.
    seen.pop_back();
    EXPECT_EQ(seen, std::vector<std::string>(seen.size(), "The host did not accept"));
    EXPECT_TRUE(host_logged("was turned away: failed passwords")) << host_->errors();
}

// A file that cannot be written is refused before anything is sent to the relay (none runs
// here: a session would show "Relay connection failed").
TEST_F(Connect, UnwritableOutputsAreRefusedBeforeConnecting) {
    // An existing folder stands for a path that can never be written as a file; "missing" is
    // deliberately not created.
    fs::create_directories(dir_.path() / "folder");
    struct Case {
        const char* option;
        fs::path path;
        std::string_view refusal;
    };
    const Case cases[] = {
        {"--snapshot", dir_.path() / "missing" / "shot.png", "cannot create"},
        {"--snapshot", dir_.path() / "folder", "it is a folder"},
        {"--save-stream", dir_.path() / "missing" / "stream.h264", "cannot write the stream"},
        {"--save-stream", dir_.path() / "folder", "it is a folder"},
    };
    for (const auto& c : cases) {
        // The brackets build a std::string first, as two plain character pointers cannot be added.
        SCOPED_TRACE(c.option + (" " + c.path.string()));
        auto outcome = run_connect(connect_spec({"7935509711", c.option, c.path.string()}));
        EXPECT_EQ(outcome.exit_status, 1) << describe(outcome);
        // The refusal goes to standard error, so standard output stays empty and shows no sign of
        // a connection attempt.
        EXPECT_TRUE(outcome.statuses.empty()) << describe(outcome);
        EXPECT_TRUE(outcome.errors.starts_with("kestrum-connect: cannot write ")) << outcome.errors;
        EXPECT_NE(outcome.errors.find(c.refusal), std::string::npos) << outcome.errors;
    }
    // The viewer must neither create the parent folder to make the path work nor leave a trial
    // file in the existing one.
    EXPECT_FALSE(fs::exists(dir_.path() / "missing"));
    EXPECT_TRUE(fs::is_empty(dir_.path() / "folder"));
}

// A session that fails leaves no snapshot and no stream, and an older stream file as it was.
TEST_F(Connect, AFailedSessionLeavesNoFilesBehind) {
    const auto out = dir_.path() / "out";
    fs::create_directories(out);
    std::ofstream(out / "stream.h264", std::ios::binary) << "older";
    // No relay was started, so connect_spec() supplies an address where the connection fails after
    // the outputs were accepted.
    auto outcome =
        run_connect(connect_spec({"7935509711", "--snapshot", (out / "shot.png").string(),
                                  "--save-stream", (out / "stream.h264").string()}));
    EXPECT_EQ(outcome.exit_status, 1) << describe(outcome);
    EXPECT_EQ(outcome.last_status(), "Relay connection failed") << describe(outcome);
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(out)) {
        left.push_back(entry.path().filename());
    }
    // The whole folder is listed, so a temporary file under some other name would be noticed too.
    // With one name expected, the order of the listing does not matter.
    EXPECT_EQ(left, std::vector<fs::path>{"stream.h264"});
    EXPECT_EQ(read_file(out / "stream.h264"), "older");
}

TEST_F(Connect, ChangedHostKeyIsRefusedUntilForgotten) {
    start_relay();
    start_host();
    const std::string other_key(64, 'a');
    const std::string pins =
        "1234567890 " + std::string(64, 'b') + "\n" + host_id_digits_ + " " + other_key + "\r\n";
    write_pins(pins);

    auto refused = run_connect(connect_spec({host_id_, "--seconds", "2"}));
    EXPECT_EQ(refused.exit_status, 1) << describe(refused);
    EXPECT_EQ(refused.last_status(), "This host key changed") << describe(refused);
    EXPECT_NE(refused.errors.find("'kestrum-connect --forget " + host_id_digits_ +
                                  "' removes the old pin"),
              std::string::npos)
        << describe(refused);
    EXPECT_EQ(read_file(pins_file()), pins);

    // After checking the host's new key the user forgets the old one; other pins stay.
    auto forget = run_connect(connect_spec({"--forget", host_id_}));
    EXPECT_EQ(forget.exit_status, 0) << describe(forget);
    auto left = read_file(pins_file());
    EXPECT_EQ(left, "1234567890 " + std::string(64, 'b') + "\n");
    auto again = run_connect(connect_spec({"--forget", host_id_}));
    EXPECT_EQ(again.exit_status, 1) << describe(again);
    auto bad = run_connect(connect_spec({"--forget", "12345"}));
    EXPECT_EQ(bad.exit_status, 1) << describe(bad);
    EXPECT_EQ(bad.last_status(), "Enter the 10 digit id");

    auto accepted = run_connect(connect_spec({host_id_, "--seconds", "1"}));
    EXPECT_EQ(accepted.exit_status, 0) << describe(accepted);
    EXPECT_EQ(accepted.last_status(), kAccepted) << describe(accepted);
    const auto repinned = read_file(pins_file());
    EXPECT_NE(repinned.find(host_id_digits_ + " "), std::string::npos) << repinned;
    EXPECT_EQ(repinned.find(other_key), std::string::npos) << repinned;
}

// kestrum-connect looks for the viewer's folder as the viewer does: an APPDATA that is empty or
// relative is passed over, not taken as a folder under wherever the program was started.
TEST_F(Connect, AnEmptyOrRelativeAppDataIsPassedOver) {
    for (const char* appdata : {"", "Roaming"}) {
        SCOPED_TRACE(appdata);
        write_pins("1234567890 " + std::string(64, 'b') + "\n");
        auto forget = run_connect(connect_spec({"--forget", "1234567890"}, {{"APPDATA", appdata}}));
        EXPECT_EQ(forget.exit_status, 0) << describe(forget);
        EXPECT_EQ(read_file(pins_file()), "");
    }
}

}  // namespace
}  // namespace kestrum::tools::testing
