#pragma once

// One-byte script strings made with a single conversion.
//
// The C interface of JavaScriptCore takes text as UTF-16, or as UTF-8 that it first decodes
// into a UTF-16 buffer of its own: an ASCII text of n bytes costs 4n bytes of fresh memory
// and three passes before the script holds it. The engine's GLib interface, in the same
// library, makes a one-byte string of ASCII straight from its bytes. It works on its own
// context object, and the two functions that tie that object to a C context are exported
// by the library but not declared in its installed headers: they are looked up when the
// program runs, checked against the context they should belong to, and without them the
// text takes the C interface.
//
// Used on the thread that owns the context, like the context itself.

#include <JavaScriptCore/JavaScript.h>

#include <string>
#include <string_view>

namespace platform::runtime {

class EngineStrings {
public:
    // Ties the engine's context object to `context` for makeString (JSValueConversion.h);
    // nothing when the engine's functions are missing or answer for another context.
    static void attach(JSGlobalContextRef context);
    // Before the context is released.
    static void detach(JSGlobalContextRef context);
    static bool isAttached(JSContextRef context);

    // A one-byte string of `ascii` (every byte below 0x80, NUL included), or null when
    // `context` is not attached.
    static JSValueRef makeASCII(JSContextRef context, std::string_view ascii);
    // The same for a text the caller gives up, made in pieces: the text's memory goes back
    // before the pieces are joined, so that no more than two copies of it exist at a time.
    // Null, with the text left as it was, when `context` is not attached or a piece could
    // not be made; once the text is gone, a failure sets *exception and gives undefined.
    static JSValueRef takeASCII(JSContextRef context, std::string&& ascii, JSValueRef* exception);
};

}
