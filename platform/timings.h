// The Timings pattern: every duration of a program lives in one value with the
// real values as defaults. Code reads timings<T>(); tests install shrunk values
// with ScopedTimings<T> and get the real ones back afterwards.
#pragma once

#include <memory>
#include <mutex>

namespace vorn::platform {

template <typename T> class TimingsRegistry {
public:
    static const T &current()
    {
        std::lock_guard lock(mutex());
        return *slot();
    }
    static void set(const T &value)
    {
        std::lock_guard lock(mutex());
        slot() = std::make_shared<const T>(value);
    }
    static void reset() { set(T{}); }

private:
    static std::mutex &mutex()
    {
        static std::mutex m;
        return m;
    }
    static std::shared_ptr<const T> &slot()
    {
        static std::shared_ptr<const T> value = std::make_shared<const T>();
        return value;
    }
};

template <typename T> const T &timings()
{
    return TimingsRegistry<T>::current();
}

template <typename T> class ScopedTimings {
public:
    explicit ScopedTimings(const T &value) { TimingsRegistry<T>::set(value); }
    ~ScopedTimings() { TimingsRegistry<T>::reset(); }
    ScopedTimings(const ScopedTimings &) = delete;
    ScopedTimings &operator=(const ScopedTimings &) = delete;
};

} // namespace vorn::platform
