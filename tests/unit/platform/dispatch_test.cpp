#include "platform/dispatch/dispatch_queue.h"
#include "platform/dispatch/main_queue.h"

#include <gtest/gtest.h>
