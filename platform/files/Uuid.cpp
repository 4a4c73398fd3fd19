/*
 * Generates a random UUID with libuuid and returns it as 36 upper-case characters.
 */
#include "platform/files/Uuid.h"

#include <uuid/uuid.h>

namespace platform::files {

std::string makeUuidString()
{
    uuid_t id;
    uuid_generate_random(id);
    char text[37];
    uuid_unparse_upper(id, text);
    return std::string(text, 36);
}

}
