// The nuvarel command: holds Ctrl-C and SIGTERM back, then becomes the app (nuvarel-app,
// next to it). Loading the app's libraries takes a good part of a second on a busy machine,
// and a stop signal that arrived meanwhile found no handling yet: the default action killed
// the app, and a shell's background job, which starts with Ctrl-C ignored, lost it. Blocked
// signals stay blocked across exec and one that arrives meanwhile stays pending, so the
// app's signal thread takes it once it waits. This program is linked statically, on the C
// library alone, so that nothing runs before the blocking.

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

int main(int, char** argv)
{
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
    // The app stops on Ctrl-C even when started with it ignored; set while blocked, so that
    // one already pending is kept.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);

    char path[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) {
        std::fprintf(stderr, "nuvarel: cannot find the app's folder: %s\n", std::strerror(errno));
        return 1;
    }
    path[length] = '\0';
    char* slash = std::strrchr(path, '/');
    const char appName[] = "nuvarel-app";
    if (!slash || size_t(slash + 1 - path) + sizeof appName > sizeof path) {
        std::fprintf(stderr, "nuvarel: the app's path is too long\n");
        return 1;
    }
    std::memcpy(slash + 1, appName, sizeof appName);
    execv(path, argv);
    std::fprintf(stderr, "nuvarel: cannot start %s: %s\n", path, std::strerror(errno));
    return 1;
}
