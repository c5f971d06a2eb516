#pragma once
// The application in front on an X11 desktop: the window manager's active window (without one, the
// window with the input focus), identified by its application id and named by its desktop entry or,
// without one, by its window class; a window with neither, by its process's executable (_NET_WM_PID).

#include <X11/Xlib.h>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Desktop/FrontmostAppDetecting.hpp"

namespace sorvano {

class FrontmostAppDetector final : public FrontmostAppDetecting {
public:
    /// `displayName` empty: $DISPLAY. The connection opens on first use and again after a failure.
    explicit FrontmostAppDetector(std::string displayName = {});
    ~FrontmostAppDetector() override;
    FrontmostAppDetector(const FrontmostAppDetector&) = delete;
    FrontmostAppDetector& operator=(const FrontmostAppDetector&) = delete;

    /// Any thread; calls are serialised on the detector's own connection.
    std::optional<FrontmostAppInfo> currentFrontmostApp() const override;
    std::optional<uint64_t> frontmostWindow() const override;

    /// The application a top-level window belongs to, named as the window in front is; none when
    /// neither the window nor its process names one. The caller serialises use of the connection.
    static std::optional<FrontmostAppInfo> applicationOfWindow(Display* display, Window window);

    /// Exact, case-sensitive membership of the terminal and the editor-with-terminal sets.
    static bool isTerminalIdentifier(std::string_view identifier);
    /// Whether the terminal pastes only the primary selection, on Shift+Insert (xterm and its kin).
    static bool pastesPrimarySelection(std::string_view identifier);

private:
    Display* connection() const;

    std::string displayName_;
    mutable std::mutex mutex_;
    mutable Display* display_ = nullptr;
};

}  // namespace sorvano
