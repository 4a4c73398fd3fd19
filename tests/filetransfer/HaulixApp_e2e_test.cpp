// The built app, run as a child process in a temporary home: a bundle that drives every
// Haulix method through NativeModules.Haulix, and the sample bundle twice.

#include "HaulixTestSupport.h"
#include "tests/support/TestProcess.h"

#include <csignal>
#include <sys/xattr.h>

#include <algorithm>
#include <vector>

namespace {

using namespace haulix_test;

// Runs the built app as a child process, with its home in a per-test temporary folder, and checks
// what it prints. The first test writes a JavaScript bundle that calls Haulix methods in a fixed
// order and prints each answer as one "e2e" line. The app is stopped once the done line is
// complete, then those lines are compared one by one with an expected list, and the files left on
// disk are checked. The second test runs the sample bundle twice in the same home and needs the
// same "haulix:" lines both times. runApp, finished and linesWithPrefix serve both tests.
const char* const kAppPath = NV_BINARY_DIR "/bin/nuvarel";

// Every method once or more, its answers printed as "e2e LABEL -> JSON" or
// "e2e LABEL !! CODE MESSAGE", with the home folder written as HOME.
const char* const kBundle = R"JS(
'use strict';
const H = NativeModules.Haulix;
const home = H.DocumentDir.slice(0, -'/Documents'.length);
const D = H.DocumentDir + '/e2e';
const show = value => JSON.stringify(value, (key, x) => typeof x === 'string' ? x.split(home).join('HOME') : x);
const say = line => console.log('e2e ' + line);
const callback = (method, ...args) => new Promise(resolve => H[method](...args, (...answer) => resolve(answer)));
async function attempt(label, promise) {
    try {
        say(label + ' -> ' + show(await promise));
    } catch (e) {
        say(label + ' !! ' + e.code + ' ' + show(e.message).split(home).join('HOME'));
    }
}
function stream(path, encoding, id) {
    return new Promise(resolve => {
        const events = [];
        const subscription = DeviceEvents.addListener(id, body => {
            events.push(body);
            if (body.event === 'end') {
                subscription.remove();
                resolve(events);
            }
        });
        H.readStream(path, encoding, 0, 0, id);
    });
}

AppRegistry.registerComponent('nuvarelAppV4', () => {});

(async () => {
    say('constants ' + show([H.MainBundleDir === undefined, H.DocumentDir, H.CacheDir]));
    say('MainBundleDir ' + H.MainBundleDir);
    say('transfers ' + show(['haul', 'haulForm', 'cancelRequest', 'cancelTasks'].map(name => name in H)));
    await attempt('getEnvironmentDirs', callback('getEnvironmentDirs'));
    await attempt('pathForAppGroup known', H.pathForAppGroup('group.com.nuvarelmobile'));
    await attempt('pathForAppGroup unknown', H.pathForAppGroup('group.other'));

    await attempt('mkdir', H.mkdir(D));
    await attempt('mkdir again', H.mkdir(D));
    await attempt('createFile utf8', H.createFile(D + '/a.txt', 'hello', 'utf8'));
    await attempt('createFile again', H.createFile(D + '/a.txt', 'x', 'utf8'));
    await attempt('createFile base64', H.createFile(D + '/b.bin', 'AP8=', 'base64'));
    await attempt('createFile bad base64', H.createFile(D + '/x.bin', 'A!==', 'base64'));
    await attempt('createFileASCII', H.createFileASCII(D + '/c.bin', [72, 105, 200, -56]));
    await attempt('createFileASCII bad element', H.createFileASCII(D + '/y.bin', [1, 'two']));
    await attempt('writeFile append', H.writeFile(D + '/a.txt', 'utf8', ' world', true));
    await attempt('writeFile mybase64', H.writeFile(D + '/d.txt', 'mybase64', 'SGk=', false));
    await attempt('writeFile bad base64', H.writeFile(D + '/d.txt', 'base64', '@', false));
    await attempt('writeFile into a folder', H.writeFile(D, 'utf8', 'x', false));
    await attempt('writeFile uri from a resource', H.writeFile(D + '/page.pdf', 'uri', 'bundle-assets://sample-edition/page-001.pdf', false));
    await attempt('writeFile uri from a photo', H.writeFile(D + '/photo.jpg', 'uri', 'assets-library://asset/asset.JPG?id=E2E-1&ext=JPG', false));
    await attempt('writeFileArray append', H.writeFileArray(D + '/c.bin', [33], true));
    await attempt('writeFileArray full device', H.writeFileArray('/dev/full', [1], false));

    await attempt('readFile utf8', H.readFile(D + '/a.txt', 'utf8'));
    await attempt('readFile ascii', H.readFile(D + '/c.bin', 'ascii'));
    await attempt('readFile base64', H.readFile(D + '/b.bin', 'base64'));
    await attempt('readFile Latin-1 fallback', H.readFile(D + '/b.bin', 'UTF8'));
    await attempt('readFile photo', H.readFile('assets-library://asset/asset.JPG?id=E2E-1&ext=JPG', 'utf8'));
    await attempt('readFile unknown encoding', H.readFile(D + '/a.txt', 'latin1'));
    await attempt('readFile missing', H.readFile(D + '/none', 'utf8'));
    await attempt('readFile NUL in path', H.readFile(D + '/a\0b', 'utf8'));
    try {
        H.readFile(1, 'utf8');
        say('readFile with a number: no error');
    } catch (e) {
        say('readFile with a number throws ' + e.name);
    }

    await attempt('hash sha256', H.hash(D + '/a.txt', 'sha256'));
    await attempt('hash md5', H.hash(D + '/a.txt', 'md5'));
    await attempt('hash upper case', H.hash(D + '/a.txt', 'SHA256'));
    await attempt('slice', H.slice(D + '/a.txt', D + '/slice.txt', 6, 100));
    await attempt('readFile slice', H.readFile(D + '/slice.txt', 'utf8'));
    await attempt('slice unresolvable', H.slice('bundle-assets://none', D + '/slice.txt', 0, 1));

    await attempt('exists file', callback('exists', D + '/a.txt'));
    await attempt('exists folder', callback('exists', D));
    await attempt('exists resource', callback('exists', 'bundle-assets://sample-edition/page-001.pdf'));
    await attempt('exists missing', callback('exists', D + '/none'));
    await attempt('ls', H.ls(D).then(names => names.sort()));
    await attempt('ls a file', H.ls(D + '/a.txt'));
    const [statError, record] = await callback('stat', D + '/a.txt');
    say('stat ' + show([statError, record.filename, record.path, record.size, record.type, typeof record.lastModified]));
    await attempt('stat missing', callback('stat', D + '/none'));
    const [lstatError, records] = await callback('lstat', D);
    say('lstat ' + show([lstatError, records.map(r => r.filename).sort()]));
    await attempt('cp', callback('cp', D + '/a.txt', D + '/copy.txt'));
    await attempt('cp onto an existing file', callback('cp', D + '/a.txt', D + '/copy.txt').then(a => [a[0] !== null, a[1]]));
    await attempt('mv', callback('mv', D + '/copy.txt', D + '/moved.txt'));
    await attempt('unlink', callback('unlink', D + '/moved.txt'));
    await attempt('unlink where nothing is', callback('unlink', D + '/moved.txt'));
    await attempt('removeSession', callback('removeSession', [D + '/slice.txt']));
    await attempt('exists after removeSession', callback('exists', D + '/slice.txt'));
    const [dfError, usage] = await callback('df');
    say('df ' + show([dfError, typeof usage.free, typeof usage.total, usage.free <= usage.total]));

    const [openError, openCode, id] = await callback('writeStream', D + '/stream.txt', 'utf8', false);
    say('writeStream ' + show([openError, openCode, /^[0-9A-F-]{36}$/.test(id)]));
    await attempt('writeChunk', callback('writeChunk', id, 'abc'));
    await attempt('writeArrayChunk', callback('writeArrayChunk', id, [100, 101]));
    await attempt('closeStream', callback('closeStream', id));
    await attempt('closeStream unknown', callback('closeStream', id));
    await attempt('readFile stream', H.readFile(D + '/stream.txt', 'utf8'));
    say('readStream ' + show(await stream(D + '/stream.txt', 'utf8', 'e2e-1')));
    say('readStream ascii ' + show(await stream(D + '/stream.txt', 'ascii', 'e2e-2')));
    say('readStream missing ' + show(await stream(D + '/none', 'utf8', 'e2e-3')));

    await attempt('excludeFromBackupKey', H.excludeFromBackupKey('file://' + D + '/a.txt'));
    await attempt('previewDocument', H.previewDocument('file://' + D + '/page.pdf', null));
    await attempt('openDocument', H.openDocument('file://' + D + '/page.pdf', 'https://'));
    await attempt('openDocument not a document', H.openDocument('file://' + D + '/a.txt', null));
    await attempt('openDocument unsupported scheme', H.openDocument('file://' + D + '/page.pdf', 'ftp://'));
    say('done');
})().catch(e => say('failed ' + e.message));
)JS";

// Splits the text with getline, so no kept line carries its newline. Keeps, in order, the lines
// that begin with prefix: rfind from position 0 can only match at the start. All other output is
// dropped.
std::vector<std::string> linesWithPrefix(const std::string& text, const std::string& prefix)
{
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(prefix, 0) == 0)
            result.push_back(line);
    }
    return result;
}

// Each test gets its own folder, named after the process id and the test name. The app's home and
// the run's stdout.txt and stderr.txt go inside it.
class HaulixAppTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id and test name keep concurrent test processes and the two tests apart.
        directory = fs::temp_directory_path() / ("nv-haulix-e2e-" + std::to_string(::getpid()) + "-"
                        + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clearing first removes anything left by an earlier run under the same name, so the home
        // starts empty.
        fs::remove_all(directory);
        fs::create_directories(directory);
        // Only a path here. The app receives it through --home, and the first test creates
        // PhotoLibrary beneath it itself.
        homeDir = directory / "home";
    }
    // The whole folder goes, home included, so the test bodies must check files before they
    // return.
    void TearDown() override { fs::remove_all(directory); }

    // Runs the app with `bundle` in the temporary home until a whole line starting with one
    // of `doneLines` is printed, then stops it with SIGTERM; a run that hangs is killed.
    test_support::WatchedRun runApp(const fs::path& bundle, const std::vector<std::string>& doneLines)
    {
        std::vector<std::string> arguments = { kAppPath, "--bundle", bundle.string(), "--home", homeDir.string() };
        // The watcher gets the child's pid and the output so far. It returns false to keep
        // waiting, and true only after sending SIGTERM.
        auto run = test_support::runWatched(arguments, directory / "stdout.txt", directory / "stderr.txt", [&](pid_t child, const std::string& out) {
            if (!finished(out, doneLines))
                return false;
            ::kill(child, SIGTERM);
            return true;
        });
        // A negative exitCode selects the "cannot start" wording; otherwise the run is reported as
        // not ending. The run is still returned, so the caller's checks can print its output.
        if (!run.ended)
            ADD_FAILURE() << (run.exitCode < 0 ? "cannot start " : "the app did not end: ") << kAppPath;
        return run;
    }

    // A done line counts only when it starts a line (right after a newline, or at offset 0) and a
    // newline follows it, so a half-written line never stops the app. With doneLines {"e2e done"},
    // "x\ne2e do" and "x\ne2e done" give false, while "x\ne2e done\n" gives true. The offset-0
    // match is tried only when none follows a newline.
    static bool finished(const std::string& out, const std::vector<std::string>& doneLines)
    {
        for (const auto& done : doneLines) {
            auto at = out.find("\n" + done);
            if (at == std::string::npos && out.rfind(done, 0) == 0)
                at = 0;
            // Starting at at + 1 skips the newline that opens "\n" + done, so the newline found is
            // the one ending the done line.
            if (at != std::string::npos && out.find('\n', at + 1) != std::string::npos)
                return true;
        }
        return false;
    }

    // Hashes with the system sha256sum tool rather than the app. Keeps the text before the first
    // space, which is the hex digest.
    std::string sha256sum(const fs::path& file)
    {
        auto out = shell("sha256sum " + shellQuoted(file));
        return out.substr(0, out.find(' '));
    }

    fs::path directory;
    fs::path homeDir;
};

// The expected lines build on each other: files written early are later read, hashed, sliced,
// copied, listed and removed. Changing one step can shift the answers of later ones.
TEST_F(HaulixAppTest, ABundleDrivesEveryMethod)
{
    auto bundle = directory / "e2e.js";
    writeBytes(bundle, kBundle);
    // The bundle's photo URI names id E2E-1 with ext JPG. This five-byte file is what "writeFile
    // uri from a photo" copies (answer 5) and what "readFile photo" returns.
    fs::create_directories(homeDir / "PhotoLibrary");
    writeBytes(homeDir / "PhotoLibrary" / "E2E-1.JPG", "photo");

    // "e2e failed" is printed when the bundle's async block throws. Listing it ends such a run at
    // once instead of waiting for a done line that never comes.
    auto run = runApp(bundle, { "e2e done", "e2e failed" });
    // Stopped by SIGTERM once done, the app reports the signal.
    ASSERT_EQ(run.exitCode, 128 + SIGTERM) << run.err;
    // Sanitizer reports contain the word "Sanitizer", so any such report on stderr fails the test
    // even when every answer is right.
    EXPECT_EQ(run.err.find("Sanitizer"), std::string::npos) << run.err;

    // MainBundleDir must equal the canonical folder of the app binary, which also holds the sample
    // PDF.
    auto resources = fs::canonical(fs::path(kAppPath).parent_path()).string();
    // These bytes give the expected answer of "writeFile uri from a resource" (their count) and
    // the contents page.pdf must have at the end.
    auto pdf = readBytes(resources + "/sample-edition/page-001.pdf");
    // docs is the bundle's D on disk. In the list below, promise methods show a value or "!! CODE
    // message". Callback methods always show "->" with their callback's arguments, errors
    // included, as in "stat missing". exists answers [exists, is a folder].
    auto docs = homeDir / "Documents/e2e";
    // Worked values: a.txt gets "hello" plus the appended " world", so the append answers 6, stat
    // gives 11, and slice from 6 to 100 keeps "world" because the end lies past the file. c.bin
    // gets 72, 105, 200 and -56, then 33. Since 200 and -56 are the same byte 0xC8, it reads back
    // signed as -56 twice. Four base64 characters with one pad give the 2 bytes of "mybase64". The
    // stream gets "abc", then 100 and 101, giving "abcde".
    const std::vector<std::string> expected = {
        R"(e2e constants [false,"HOME/Documents","HOME/Library/Caches"])",
        "e2e MainBundleDir " + resources,
        R"(e2e transfers [true,true,true,true])",
        R"(e2e getEnvironmentDirs -> ["HOME/Documents","HOME/Library/Caches"])",
        R"(e2e pathForAppGroup known -> "HOME/AppGroups/group.com.nuvarelmobile")",
        R"(e2e pathForAppGroup unknown !! EUNSPECIFIED "could not find path for app group")",
        R"(e2e mkdir -> true)",
        R"(e2e mkdir again !! EEXIST "Directory 'HOME/Documents/e2e' already exists")",
        R"(e2e createFile utf8 -> [null])",
        R"(e2e createFile again !! EEXIST "File 'HOME/Documents/e2e/a.txt' already exists")",
        R"(e2e createFile base64 -> [null])",
        R"(e2e createFile bad base64 !! EINVAL "Could not decode base64 data for 'HOME/Documents/e2e/x.bin'")",
        R"(e2e createFileASCII -> [null])",
        R"(e2e createFileASCII bad element !! EINVAL "Invalid argument 'data'")",
        R"(e2e writeFile append -> 6)",
        R"(e2e writeFile mybase64 -> 2)",
        R"(e2e writeFile bad base64 !! EINVAL "Could not decode base64 data for 'HOME/Documents/e2e/d.txt'")",
        R"(e2e writeFile into a folder !! EISDIR "Expecting a file but 'HOME/Documents/e2e' is a directory")",
        "e2e writeFile uri from a resource -> " + std::to_string(pdf.size()),
        R"(e2e writeFile uri from a photo -> 5)",
        R"(e2e writeFileArray append -> 1)",
        R"(e2e writeFileArray full device !! EUNSPECIFIED "No space left on device")",
        R"(e2e readFile utf8 -> "hello world")",
        R"(e2e readFile ascii -> [72,105,-56,-56,33])",
        R"(e2e readFile base64 -> "AP8=")",
        "e2e readFile Latin-1 fallback -> \"\\u0000\xc3\xbf\"",
        R"(e2e readFile photo -> "photo")",
        R"(e2e readFile unknown encoding !! EINVAL "Invalid encoding 'latin1', must be one of utf8, base64, ascii")",
        R"(e2e readFile missing !! ENOENT "No such file 'HOME/Documents/e2e/none'")",
        R"(e2e readFile NUL in path !! EINVAL "Invalid argument 'path'")",
        R"(e2e readFile with a number throws TypeError)",
        "e2e hash sha256 -> \"" + sha256sum(docs / "a.txt") + "\"",
        R"(e2e hash md5 -> "5eb63bbbe01eeed093cb22bb8f5acdc3")",
        R"(e2e hash upper case !! EINVAL "Invalid algorithm 'SHA256', must be one of md5, sha1, sha224, sha256, sha384, sha512")",
        R"(e2e slice -> "HOME/Documents/e2e/slice.txt")",
        R"(e2e readFile slice -> "world")",
        R"(e2e slice unresolvable !! EINVAL "Could not resolve URI bundle-assets://none")",
        R"(e2e exists file -> [true,false])",
        R"(e2e exists folder -> [true,true])",
        R"(e2e exists resource -> [true,false])",
        R"(e2e exists missing -> [false,false])",
        R"(e2e ls -> ["a.txt","b.bin","c.bin","d.txt","page.pdf","photo.jpg","slice.txt"])",
        R"(e2e ls a file !! ENOTDIR "Not a directory 'HOME/Documents/e2e/a.txt'")",
        R"(e2e stat [null,"a.txt","HOME/Documents/e2e/a.txt","11","file","number"])",
        R"(e2e stat missing -> ["failed to stat path `HOME/Documents/e2e/none` because it does not exist or it is not a folder"])",
        R"(e2e lstat [null,["a.txt","b.bin","c.bin","d.txt","page.pdf","photo.jpg","slice.txt"]])",
        R"(e2e cp -> [null,true])",
        R"(e2e cp onto an existing file -> [true,false])",
        R"(e2e mv -> [null,true])",
        R"(e2e unlink -> [null])",
        R"(e2e unlink where nothing is -> [null])",
        R"(e2e removeSession -> [null])",
        R"(e2e exists after removeSession -> [false,false])",
        R"(e2e df [null,"number","number",true])",
        R"(e2e writeStream [null,null,true])",
        R"(e2e writeChunk -> [null])",
        R"(e2e writeArrayChunk -> [null])",
        R"(e2e closeStream -> [null,true])",
        R"(e2e closeStream unknown -> [null,true])",
        R"(e2e readFile stream -> "abcde")",
        R"(e2e readStream [{"detail":"abcde","event":"data"},{"detail":"","event":"end"}])",
        R"(e2e readStream ascii [{"detail":[97,98,99,100,101],"event":"data"},{"detail":"","event":"end"}])",
        R"(e2e readStream missing [{"code":"ENOENT","detail":"File does not exist at path HOME/Documents/e2e/none","event":"error"},{"detail":"","event":"end"}])",
        R"(e2e excludeFromBackupKey -> [null])",
        R"(e2e previewDocument -> [null])",
        R"(e2e openDocument -> [null])",
        R"(e2e openDocument not a document !! EINVAL "document is not supported")",
        R"(e2e openDocument unsupported scheme !! EINVAL "scheme is not supported")",
        "e2e done",
    };
    // Other output between the "e2e " lines does not matter, but their order does.
    auto lines = linesWithPrefix(run.out, "e2e ");
    // Looping to the longer list reports every line by index, with "(missing)" or "(extra)" where
    // one list runs out.
    for (size_t i = 0; i < std::max(lines.size(), expected.size()); ++i)
        EXPECT_EQ(i < lines.size() ? lines[i] : "(missing)", i < expected.size() ? expected[i] : "(extra)") << "line " << i;

    EXPECT_EQ(readBytes(docs / "a.txt"), "hello world");
    // Two 0xC8 bytes confirm that 200 and -56 were written as the same byte.
    EXPECT_EQ(readBytes(docs / "c.bin"), "Hi\xc8\xc8!");
    EXPECT_EQ(readBytes(docs / "page.pdf"), pdf);
    // A failed base64 decode and a bad array element must leave no file behind.
    EXPECT_FALSE(fs::exists(docs / "x.bin"));
    EXPECT_FALSE(fs::exists(docs / "y.bin"));
    // Eight zeroed bytes leave a terminator after the one-byte value, so EXPECT_STREQ can read it.
    char flag[8] = {};
    // excludeFromBackupKey on a.txt must have set this user attribute to the single byte "1".
    // getxattr returns its length, 1.
    EXPECT_EQ(::getxattr((docs / "a.txt").c_str(), "user.nuvarel.excluded-from-backup", flag, sizeof flag), 1);
    EXPECT_STREQ(flag, "1");
}

// The home is not cleared between rounds, so the second run meets the files the first one wrote
// and must still print the same nine lines.
TEST_F(HaulixAppTest, TheSampleBundleDoesTheSameFileWorkOnEveryRun)
{
    const fs::path bundle = NV_BINARY_DIR "/bin/main.jsbundle";
    // The last line's prefix, followed by the streamed text of the log.
    const std::string last = "haulix: streamed notes/reading-log.txt: ";
    std::vector<std::string> firstLines;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // Either the streamed line or the failure line ends a round.
        auto run = runApp(bundle, { "haulix: streamed", "haulix: failed" });
        auto lines = linesWithPrefix(run.out, "haulix: ");
        // A wrong count ends the whole test here, before any index below could go out of range.
        ASSERT_EQ(lines.size(), 9u) << run.out << run.err;
        EXPECT_EQ(run.err.find("Sanitizer"), std::string::npos) << run.err;
        auto notes = homeDir / "Documents/notes";
        EXPECT_EQ(lines[0], "haulix: Documents folder " + (homeDir / "Documents").string());
        EXPECT_EQ(lines[1], "haulix: notes folder ready at " + notes.string());
        EXPECT_EQ(lines[4], "haulix: notes holds front-page.pdf, reading-log.txt");
        // Hashes and sizes come from the files on disk, so these checks do not depend on what the
        // sample writes.
        EXPECT_EQ(lines[5], "haulix: sha256 notes/reading-log.txt " + sha256sum(notes / "reading-log.txt"));
        EXPECT_EQ(lines[6], "haulix: sha256 notes/front-page.pdf " + sha256sum(notes / "front-page.pdf"));
        EXPECT_EQ(lines[7], "haulix: notes/front-page.pdf is a file of " + std::to_string(fs::file_size(notes / "front-page.pdf")) + " bytes");
        // front-page.pdf must be a byte-for-byte copy of the sample PDF next to the app.
        EXPECT_EQ(readBytes(notes / "front-page.pdf"), readBytes(fs::path(NV_BINARY_DIR "/bin/sample-edition/page-001.pdf")));
        auto log = readBytes(notes / "reading-log.txt");
        EXPECT_EQ(lines[2], "haulix: wrote notes/reading-log.txt, " + std::to_string(log.size()) + " bytes");
        // The streamed text is compared with the log minus its last byte.
        EXPECT_EQ(lines[8], last + log.substr(0, log.size() - 1));
        if (round == 0)
            firstLines = lines;
        else
            EXPECT_EQ(lines, firstLines);
    }
}

}
