/*
 * Computes the window's height, position and title from plain values, without a call to a window
 * system. frameOnVisibleScreen() measures with overlapArea() and returns a frame when the window
 * has to move; the other two functions stand alone and fall back to constants when their input is
 * missing.
 */
#include "macos/Runner/window_geometry.h"

#include "platform/bundle.h"

#include <algorithm>

namespace vorn::host {

double fixedContentHeight(std::optional<double> visibleScreenHeight)
{
    if (!visibleScreenHeight)
        return WindowGeometry::contentHeightCap;
    // A visible height of 700 gives 684; one of 900 gives 884, cut to 800. At 16 or less nothing
    // is left, and the cap is used as if there were no screen.
    const double height = std::max(0.0, *visibleScreenHeight - WindowGeometry::spaceBelowVisibleHeight);
    return height > 0 ? std::min(height, WindowGeometry::contentHeightCap) : WindowGeometry::contentHeightCap;
}

double overlapArea(const WindowRect &a, const WindowRect &b)
{
    const double width = std::min(a.maxX(), b.maxX()) - std::max(a.x, b.x);
    const double height = std::min(a.maxY(), b.maxY()) - std::max(a.y, b.y);
    // Both sides are tested, because two negative ones would multiply to a positive area.
    return width > 0 && height > 0 ? width * height : 0;
}

std::optional<WindowRect> frameOnVisibleScreen(const WindowRect &frame, const ScreenLayout &screens)
{
    const auto &frames = screens.visibleFrames;
    if (frames.empty())
        return std::nullopt;
    double largest = 0;
    for (const auto &visible : frames)
        largest = std::max(largest, overlapArea(frame, visible));
    if (largest >= WindowGeometry::smallestOnScreenArea)
        return std::nullopt;

    // An index past the end of the list is passed over like a missing one; the first screen is the
    // last resort.
    size_t target = 0;
    if (screens.windowScreen && *screens.windowScreen < frames.size())
        target = *screens.windowScreen;
    else if (screens.mainScreen && *screens.mainScreen < frames.size())
        target = *screens.mainScreen;
    const WindowRect &visible = frames[target];
    WindowRect moved;
    // Shrinking to the screen first keeps the upper bound of the clamps below from falling under
    // the lower one, which std::clamp requires.
    moved.width = std::min(frame.width, visible.width);
    moved.height = std::min(frame.height, visible.height);
    moved.x = visible.x + (visible.width - moved.width) / 2;
    moved.y = visible.y + (visible.height - moved.height) / 2;
    moved.x = std::clamp(moved.x, visible.x, visible.maxX() - moved.width);
    moved.y = std::clamp(moved.y, visible.y, visible.maxY() - moved.height);
    return moved;
}

std::string versionedTitle(const std::map<std::string, std::string> *localized,
                           const std::map<std::string, std::string> &info)
{
    const auto &names = localized ? *localized : info;
    std::string name = kFallbackWindowTitle;
    if (const auto found = names.find(platform::Bundle::kDisplayName); found != names.end())
        name = found->second;
    else if (const auto bundleName = names.find(platform::Bundle::kName); bundleName != names.end())
        name = bundleName->second;
    // The version is looked up in the plain dictionary even when the name came from the localised
    // one.
    const auto version = info.find(platform::Bundle::kShortVersion);
    if (version == info.end() || version->second.empty())
        return name;
    return name + " v" + version->second;
}

} // namespace vorn::host
