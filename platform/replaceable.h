// The seam pattern: a process-wide service that tests replace. Each service's
// file names its seam once, as Replaceable<Interface, makeDefault>, and its
// accessor reads current(); tests install a double with set() and get the
// default back with set(nullptr) or reset(). The default is made when first
// wanted and again after a reset: madeAfresh<T, Real> makes a new one each
// time, keptForProcess<T, Real> hands out one that lives as long as the process
// (a Qt object must outlive the application's end). Like TimingsRegistry<T>,
// every access holds the seam's own lock.
#pragma once

#include <memory>
#include <mutex>

namespace vorn::platform {

// The default of a seam that has none.
template <typename T> std::shared_ptr<T> noDefault()
{
    return nullptr;
}

template <typename T, std::shared_ptr<T> (*makeDefault)() = noDefault<T>> class Replaceable {
public:
    // The replacement a test installed, else the default (null where the seam
    // has none).
    static std::shared_ptr<T> current()
    {
        std::lock_guard lock(mutex());
        if (!slot())
            slot() = makeDefault();
        return slot();
    }
    static void set(std::shared_ptr<T> replacement) { exchange(std::move(replacement)); }
    static void reset() { set(nullptr); }
    // Installs the replacement and gives back what the slot held (null: the
    // default), for a scope that puts it back.
    static std::shared_ptr<T> exchange(std::shared_ptr<T> replacement)
    {
        std::lock_guard lock(mutex());
        std::swap(slot(), replacement);
        return replacement;
    }

private:
    static std::mutex &mutex()
    {
        static std::mutex m;
        return m;
    }
    static std::shared_ptr<T> &slot()
    {
        static std::shared_ptr<T> value;
        return value;
    }
};

// A pointer that does not own the object: for defaults that outlive every seam.
template <typename T> std::shared_ptr<T> unowned(T &object)
{
    return std::shared_ptr<T>(std::shared_ptr<T>(), &object);
}

template <typename T, typename Real> std::shared_ptr<T> madeAfresh()
{
    return std::make_shared<Real>();
}

template <typename T, typename Real> std::shared_ptr<T> keptForProcess()
{
    static Real *real = new Real(); // lives as long as the process
    return unowned<T>(*real);
}

} // namespace vorn::platform
