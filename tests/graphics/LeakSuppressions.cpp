// fontconfig leaks a little of its configuration while parsing it the first time a page
// looks up a system font; nothing of ours is involved.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}
