/*
 * Hands out the one process-wide orientation lock, built on first use.
 */
#include "platform/services/OrientationLock.h"

namespace platform::services {

OrientationLock& OrientationLock::shared()
{
    static OrientationLock lock;
    return lock;
}

}
