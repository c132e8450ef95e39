// The main window's fixed geometry and versioned title as plain values, so that
// the rules can be checked without a screen: the content height that fits the
// visible screen, the move that brings a window back onto a screen, and the
// title built from the bundle's information keys.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vorn::host {

struct WindowRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    double maxX() const { return x + width; }
    double maxY() const { return y + height; }
    friend bool operator==(const WindowRect &, const WindowRect &) = default;
};

struct WindowGeometry {
    static constexpr double contentWidth = 550;
    static constexpr double contentHeightCap = 800;
    static constexpr double spaceBelowVisibleHeight = 16;
    static constexpr double smallestOnScreenArea = 64;
    // sRGB (0.961, 0.961, 0.969, 1.0).
    static constexpr double background[4] = {0.961, 0.961, 0.969, 1.0};
};

inline constexpr const char *kFallbackWindowTitle = "沃恩加速器";

// The fixed content height for the visible height of the window's screen (none:
// there is no screen at all).
double fixedContentHeight(std::optional<double> visibleScreenHeight);

// Area of the intersection of two rectangles (0 when they do not meet).
double overlapArea(const WindowRect &a, const WindowRect &b);

// The screens as the on-screen check sees them: their visible frames, and which
// of them is the window's screen and the main screen.
struct ScreenLayout {
    std::vector<WindowRect> visibleFrames;
    std::optional<size_t> windowScreen;
    std::optional<size_t> mainScreen;
};

// The frame a window must move to so that it lies on a screen, or none when it
// stays where it is (it overlaps a visible area by 64 square points or more, or
// there are no screens).
std::optional<WindowRect> frameOnVisibleScreen(const WindowRect &frame, const ScreenLayout &screens);

// "Name vVersion", or the name alone without a version. The name is the display
// name, else the bundle name, else the fallback title. `localized` is the
// localised information dictionary when there is one.
std::string versionedTitle(const std::map<std::string, std::string> *localized,
                           const std::map<std::string, std::string> &info);

} // namespace vorn::host
