// A check of what a person sees of a window's widgets, for screen tests:
//
//   const std::vector<std::string> faults = test::layoutFaults(h.shell());
//   EXPECT_TRUE(faults.empty()) << test::joined(faults);
//
// Every visible widget is visited. A fault is:
// - a text that is cut: every text that a kit control paints (labels,
//   buttons, tags, chips, rows), as it reports it (kit::DrawnTextSource),
//   that needs more room than it has (wider than its room on one line, more
//   lines than its room holds), unless the screen asks for the cut with an
//   ellipsis (setCutAllowed); its glyphs outside the widget; a plain label
//   shorter than its text; a field's placeholder wider than the field;
// - a widget that extends outside its parent (the content of a scroll view is
//   the exception: it scrolls), or outside the window when no scroll view
//   holds it;
// - two sibling controls (buttons, labels, fields, switches) that overlap.
// Widgets inside a layer that is opening or closing (a modal on its way) and
// the navigator's pages while they slide are not judged: look at rest.
#pragma once

#include <QRect>
#include <QWidget>

#include <string>
#include <vector>

namespace vorn::test {

std::vector<std::string> layoutFaults(const QWidget *window);

// The part of the widget that its ancestors leave in view, in the window's
// coordinates (empty when nothing is).
QRect visibleRectInWindow(const QWidget *widget);

// A readable name of a widget for the reports: class, object name, text.
std::string describeWidget(const QWidget *widget);

std::string joined(const std::vector<std::string> &lines);

} // namespace vorn::test
