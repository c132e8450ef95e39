// Anchor of the Qt-based platform library; its layers are added beside it.
namespace vorn::platform {
int platformQtAnchor = 0;
} // namespace vorn::platform
