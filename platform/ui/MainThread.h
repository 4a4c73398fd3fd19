#pragma once

// Views, controllers, windows and the application live on the main thread. Their entry
// points check it in debug builds: a call from another thread is logged and aborts at
// once, where it would otherwise show up later as a rare crash.

namespace platform::ui {

// Aborts (after logging `function`) when not called on the main thread.
void assertMainThread(const char* function);

}

#ifdef NDEBUG
#define NV_ASSERT_MAIN_THREAD() ((void)0)
#else
#define NV_ASSERT_MAIN_THREAD() ::platform::ui::assertMainThread(__func__)
#endif
