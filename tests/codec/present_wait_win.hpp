// Test helper for the Windows presenter tests: waiting until Direct3D has carried out what was
// submitted, before a test reads the screen.
#pragma once

#include <d3d11.h>
#include <windows.h>
#include <wrl/client.h>

#include "codec/present.hpp"

namespace kestrum::codec::testing {

// Waits, bounded and pumping the thread's messages, until the device has carried out what was
// submitted. Wine's Direct3D copies into the window on a thread of its own, and that thread and a
// screen read on this one have been seen to block each other under Xvfb.
inline void wait_for_device(const Presenter& presenter) {
    D3D11_QUERY_DESC description{D3D11_QUERY_EVENT, 0};
    Microsoft::WRL::ComPtr<ID3D11Query> query;
    if (FAILED(presenter.device()->CreateQuery(&description, &query))) {
        return;
    }
    presenter.context()->End(query.Get());
    for (int attempt = 0; attempt < 500; ++attempt) {
        BOOL done = FALSE;
        if (presenter.context()->GetData(query.Get(), &done, sizeof(done), 0) == S_OK && done) {
            return;
        }
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            if (message.message != WM_QUIT) {
                TranslateMessage(&message);
                DispatchMessageW(&message);
            }
        }
        Sleep(2);
    }
}

}  // namespace kestrum::codec::testing
