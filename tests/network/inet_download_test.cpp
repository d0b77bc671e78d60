// Asynchronous downloads against a real HTTP(S) server on 127.0.0.1: where the
// bytes go, the names of the destination and the working file, cancelling,
// failures of the network and of the disk.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cstdlib>
#include <functional>
#include <random>
#include <set>

#include "inet_async_test_util.h"

namespace zel::test {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;

// The limit is 100 * 1048576 = 104857600 bytes, the same value at which the InetUseWorkingFile
// table below turns from false to true. With less room a download writes its destination directly,
// so tests that look for a working file use this to skip themselves instead of failing on a full
// machine.
bool TmpHasRoomForWorkingFiles() {
    return GetPartitionFreeSize((RootPath("/tmp") + "/").c_str()) >= 100 * kMiB;
}

// A null and an empty path mean the same: the part of the URL after its last slash, put behind
// "./". A URL without a slash is taken whole, and a path that was given comes back unchanged,
// whatever the URL says.
TEST(InetDownloadNames, DestinationAndWorkingPath) {
    struct Case {
        const char *url;
        const char *path;
        const char *expected;
    } cases[] = {
        {"http://h/a/b.bin", nullptr, "./b.bin"},
        {"http://h/a/b.bin", "", "./b.bin"},
        {"nourlslash", nullptr, "./nourlslash"},
        {"http://h/a/b.bin", "/data/fw.img", "/data/fw.img"},
    };
    for (const Case &c : cases) {
        char dl[kInetPathMax];
        ASSERT_TRUE(InetBuildDestination(c.url, c.path, dl)) << c.url;
        EXPECT_STREQ(c.expected, dl) << c.url;
    }
    // The working name joins the destination's last part, an underscore, the identifier and ".dl".
    // The destination's folder plays no part in it, so two downloads to files of the same name
    // differ only by their identifiers.
    char tmp[kInetPathMax];
    ASSERT_TRUE(InetBuildWorkingPath("/data/fw.img", "U", tmp));
    EXPECT_EQ(RootPath("/tmp/dl/fw.img_U.dl"), tmp);
    ASSERT_TRUE(InetBuildWorkingPath("nameonly", "U", tmp));
    EXPECT_EQ(RootPath("/tmp/dl/nameonly_U.dl"), tmp);

    // 255 characters fit, 256 do not; nothing is cut short.
    char dl[kInetPathMax];
    // One slash and 254 letters make 255 characters, which with the terminator fill the buffer
    // exactly. The next case has one letter more and must fail.
    std::string fits = "/" + std::string(254, 'a');
    EXPECT_TRUE(InetBuildDestination("u", fits.c_str(), dl));
    EXPECT_EQ(fits, dl);
    std::string tooLong = "/" + std::string(255, 'a');
    EXPECT_FALSE(InetBuildDestination("u", tooLong.c_str(), dl));
    // The added "./" counts towards the limit: 2 + 254 = 256 characters, one too many, although
    // the name taken from the URL would fit by itself.
    EXPECT_FALSE(InetBuildDestination(("http://h/" + std::string(254, 'b')).c_str(), nullptr, dl));
    // This path is only 246 characters long and would pass as a destination. Its working name
    // needs 240 + 1 + 36 + 3 = 280 characters even before the folder is put in front, so the
    // second limit is hit without the first.
    std::string longName = "/data/" + std::string(240, 'c');
    EXPECT_FALSE(InetBuildWorkingPath(longName.c_str(), "0123456789abcdef0123456789abcdef0123", tmp));
}

// The free space is compared inclusively: 104857600 is enough and one byte less is not. A
// destination under /tmp gets no working file even with 2^40 bytes free. The match has to end at a
// slash, or /tmpx would be taken for a folder inside /tmp. A relative destination counts as
// outside.
TEST(InetDownloadNames, WorkingFileNeedsRoomAndADestinationOutsideTmp) {
    struct Case {
        std::string dl;
        uint64_t freeBytes;
        bool working;
    } cases[] = {
        {"/data/fw.img", 104857600, true},
        {"/data/fw.img", 104857599, false},
        {"/data/fw.img", 0, false},
        {RootPath("/tmp/fw.img"), 1ull << 40, false},
        {RootPath("/tmpx/fw.img"), 1ull << 40, true},
        {"./fw.img", 104857600, true},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.working, InetUseWorkingFile(c.dl.c_str(), c.freeBytes)) << c.dl << " " << c.freeBytes;
    }
}

TEST(InetDownload, StraightToTmpHoldsTheBytes) {
    ZEL_IN_CHILD([] {
        HttpServer server;
        StartEngine();
        std::string dest = RootPath("/tmp/direct.bin");
        // The last argument is a bare number cast to a pointer. It is only compared with what the
        // report hands back and is not dereferenced, so it needs no object behind it.
        const char *id = InetHttpDlFileAsync(server.Url("/bytes?n=300000").c_str(), dest.c_str(), RecordReport,
                                             RecordPercent, reinterpret_cast<void *>(0x5a));
        ASSERT_NE(nullptr, id);
        // The identifier is compared after the request has left the table, so the test keeps its
        // own copy instead of relying on the returned pointer for that long.
        std::string idCopy = id;
        // 36 characters are 32 hexadecimal digits and 4 hyphens. The accepted set holds lower case
        // letters only, so an upper case identifier would fail here.
        EXPECT_EQ(36u, idCopy.size());
        EXPECT_EQ(std::string::npos, idCopy.find_first_not_of("0123456789abcdef-"));
        // The report and the release of the request are two separate events. Waiting for both
        // makes sure that the checks on files and folders below run after the request has been
        // cleaned up.
        ASSERT_TRUE(RunUntil([] { return !g_inetReports.empty() && TableEmpty(); }));
        ASSERT_EQ(1u, g_inetReports.size());
        const InetReport &r = g_inetReports[0];
        EXPECT_EQ(0, r.result);
        // A download to a file reports its size and path but carries no data: the bytes have to be
        // read from the destination.
        EXPECT_FALSE(r.hasData);
        EXPECT_EQ(300000u, r.size);
        EXPECT_EQ(dest, r.path);
        EXPECT_EQ(idCopy, r.id);
        EXPECT_EQ(reinterpret_cast<void *>(0x5a), r.user);
        EXPECT_EQ(PatternBytes(300000), ReadFile(dest));
        ASSERT_FALSE(g_inetPercents.empty());
        EXPECT_EQ(100, g_inetPercents.back());
        // A destination under /tmp is written in place, so the working folder must hold nothing,
        // not even a leftover.
        EXPECT_TRUE(FolderEntries(RootPath("/tmp/dl")).empty());
        EXPECT_TRUE(LogShows("Download(0): " + idCopy));
        // Query values are masked in the log.
        EXPECT_TRUE(LogShows("Begin Download: " + server.Url("/bytes?n=***") + " --> " + dest));
    });
}

TEST(InetDownload, ThroughTheWorkingFileToADestinationOutsideTmp) {
    if (!TmpHasRoomForWorkingFiles()) GTEST_SKIP() << "less than 100 MiB free under /tmp";
    ZEL_IN_CHILD([] {
        HttpServer server;
        StartEngine();
        std::string dest = RootPath("/mnt/UDISK/fw.img");
        // The progress callback is a lambda without captures, since it is passed on as a plain
        // callback with the user pointer unused. What it shares with the test therefore lives in
        // static variables.
        static std::string s_id;
        static bool s_sawWorkingFile = false;
        const char *id = InetHttpDlFileAsync(
            server.Url("/bytes?n=400000&rate=2000000").c_str(), dest.c_str(), RecordReport,
            [](const char *, const char *, uint8_t, void *) {
                // Until the start call has returned, s_id is empty and the working file's name is
                // not yet known, so such calls are passed over. One sighting during the transfer
                // is enough, because the file is gone again once the download has ended.
                if (!s_id.empty() && FileExists(RootPath("/tmp/dl/fw.img_" + s_id + ".dl"))) s_sawWorkingFile = true;
            },
            nullptr);
        ASSERT_NE(nullptr, id);
        s_id = id;
        ASSERT_TRUE(RunUntil([] { return !g_inetReports.empty() && TableEmpty(); }));
        ASSERT_EQ(1u, g_inetReports.size());
        EXPECT_EQ(0, g_inetReports[0].result);
        EXPECT_TRUE(s_sawWorkingFile);
        EXPECT_EQ(PatternBytes(400000), ReadFile(dest));
        EXPECT_TRUE(FolderEntries(RootPath("/tmp/dl")).empty());
    });
}

TEST(InetDownload, NoPathTakesTheUrlsLastPartInTheWorkingDirectory) {
    ZEL_IN_CHILD([] {
        HttpServer server;
        StartEngine();
        std::string dir = RootPath("/tmp/cwd");
        mkdir(dir.c_str(), 0755);
        // The working directory belongs to the whole process. Changing it inside the child leaves
        // the other tests' relative paths alone.
        ASSERT_EQ(0, chdir(dir.c_str()));
        const char *id =
            InetHttpDlFileAsync(server.Url("/bytes?n=1000").c_str(), nullptr, RecordReport, nullptr, nullptr);
        ASSERT_NE(nullptr, id);
        ASSERT_TRUE(RunUntil([] { return !g_inetReports.empty() && TableEmpty(); }));
        EXPECT_EQ(0, g_inetReports[0].result);
        // The query is part of the name: everything behind the last slash is taken, so
        // "/bytes?n=1000" becomes "./bytes?n=1000", and the file on disk carries the question mark
        // too.
        EXPECT_EQ("./bytes?n=1000", g_inetReports[0].path);
        EXPECT_EQ(PatternBytes(1000), ReadFile(dir + "/bytes?n=1000"));
    });
}

TEST(InetDownload, RefusedArguments) {
    ZEL_IN_CHILD([] {
        HttpServer server;
        StartEngine();
        std::string url = server.Url("/bytes?n=10");
        // A refusal shows as a null identifier straight from the call. No report follows, so a
        // caller has to check the return value and must not wait for its callback. A missing
        // report callback is itself a reason to refuse.
        EXPECT_EQ(nullptr, InetHttpDlFileAsync(nullptr, "/x", RecordReport, nullptr, nullptr));
        EXPECT_EQ(nullptr, InetHttpDlFileAsync("", "/x", RecordReport, nullptr, nullptr));
        EXPECT_EQ(nullptr, InetHttpDlFileAsync(url.c_str(), "/x", nullptr, nullptr, nullptr));

        // A destination that does not fit is refused, not cut short.
        std::string tooLong = RootPath("/tmp/") + std::string(256, 'n');
        EXPECT_EQ(nullptr, InetHttpDlFileAsync(url.c_str(), tooLong.c_str(), RecordReport, nullptr, nullptr));
        EXPECT_TRUE(LogShows("Destination path too long"));
        // A destination (written directly) whose folder is missing.
        std::string missing = RootPath("/tmp/nodir/x.bin");
        EXPECT_EQ(nullptr, InetHttpDlFileAsync(url.c_str(), missing.c_str(), RecordReport, nullptr, nullptr));
        // The number in the log is the negated errno: -2 is ENOENT, here for the missing folder.
        EXPECT_TRUE(LogShows("Open " + missing + " Error: -2"));
        if (TmpHasRoomForWorkingFiles()) {
            // The same behind a working file: refused before any byte is fetched.
            std::string missingOut = RootPath("/mnt/UDISK/nodir/x.bin");
            EXPECT_EQ(nullptr, InetHttpDlFileAsync(url.c_str(), missingOut.c_str(), RecordReport, nullptr, nullptr));
            EXPECT_TRUE(LogShows("Open " + missingOut + " Error: -2"));
            // A destination that fits whose working file's name does not.
            std::string dir = RootPath("/mnt/UDISK/");
            // This is the longest destination that still fits. With a limit of 255 and a root of R
            // characters the name gets 255 - R - 11 = 244 - R letters. The working path is then R
            // + 8 + (244 - R) + 40 = 292 characters, so it is too long for every R.
            std::string longDest = dir + std::string(kInetPathMax - 1 - dir.size(), 'w');
            EXPECT_EQ(nullptr, InetHttpDlFileAsync(url.c_str(), longDest.c_str(), RecordReport, nullptr, nullptr));
            EXPECT_TRUE(LogShows("Working path too long"));
            // The refusal comes after the destination itself was found acceptable, so this makes
            // sure that no empty file is left there for a download that did not start.
            EXPECT_FALSE(FileExists(longDest));
            EXPECT_TRUE(FolderEntries(RootPath("/tmp/dl")).empty());
        }
        EXPECT_TRUE(TableEmpty());
        // The loop is run a little longer so that a stray report or request from one of the
        // refused calls would have time to show up.
        RunFor(200);
        EXPECT_TRUE(g_inetReports.empty());
        EXPECT_TRUE(server.Requests().empty());
    });
}

TEST(InetDownload, WorkingFolderMustBeARealFolderOfOurOwn) {
    if (!TmpHasRoomForWorkingFiles()) GTEST_SKIP() << "less than 100 MiB free under /tmp";
    ZEL_IN_CHILD([] {
        HttpServer server;
        StartEngine();
        std::string dlDir = RootPath("/tmp/dl");
        std::string elsewhere = RootPath("/tmp/elsewhere");
        // rmdir removes only an empty folder, so this also fails if something was left in the
        // working folder beforehand.
        ASSERT_EQ(0, rmdir(dlDir.c_str()));
        // Missing: made in-process, mode 0700.
        const char *id = InetHttpDlFileAsync(server.Url("/bytes?n=5000").c_str(), RootPath("/mnt/UDISK/a.bin").c_str(),
                                             RecordReport, nullptr, nullptr);
        ASSERT_NE(nullptr, id);
        struct stat st;
        // The folder is looked at before the loop runs again, so it has to be made by the start
        // call itself. lstat is used because a link to a folder would otherwise pass as one.
        ASSERT_EQ(0, lstat(dlDir.c_str(), &st));
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        // The mask 07777 covers the set-id and sticky bits as well as the permissions, so the mode
        // has to be exactly 0700 with nothing added.
        EXPECT_EQ(0700u, st.st_mode & 07777);
        ASSERT_TRUE(RunUntil([] { return g_inetReports.size() == 1 && TableEmpty(); }));
        EXPECT_EQ(0, g_inetReports[0].result);

        // A link in its place is not followed: the download writes its destination directly.
        ASSERT_EQ(0, rmdir(dlDir.c_str()));
        mkdir(elsewhere.c_str(), 0700);
        ASSERT_EQ(0, symlink(elsewhere.c_str(), dlDir.c_str()));
        id = InetHttpDlFileAsync(server.Url("/bytes?n=6000").c_str(), RootPath("/mnt/UDISK/b.bin").c_str(),
                                 RecordReport, nullptr, nullptr);
        ASSERT_NE(nullptr, id);
        // The link's target is checked twice: now, when a working file opened through the link
        // would be there, and after the download, when it might already have been removed again.
        EXPECT_TRUE(FolderEntries(elsewhere).empty());
        ASSERT_TRUE(RunUntil([] { return g_inetReports.size() == 2 && TableEmpty(); }));
        EXPECT_EQ(0, g_inetReports[1].result);
        EXPECT_EQ(PatternBytes(6000), ReadFile(RootPath("/mnt/UDISK/b.bin")));
        EXPECT_TRUE(FolderEntries(elsewhere).empty());
        EXPECT_TRUE(LogShows("Working folder " + dlDir + " refused"));

        // A folder of another user neither.
        ASSERT_EQ(0, unlink(dlDir.c_str()));
        ASSERT_EQ(0, mkdir(dlDir.c_str(), 0700));
        // Giving a folder to another user takes root. Without it this part ends with the fresh
        // folder in place and the case of the foreign owner is not run.
        if (geteuid() == 0) {
            // Root could still write into this folder in spite of its mode 0700, so a failing open
            // would not reveal the problem. The folder has to be turned down for its owner alone,
            // and the download then goes to its destination directly, as with the link.
            ASSERT_EQ(0, chown(dlDir.c_str(), 12345, 12345));
            id = InetHttpDlFileAsync(server.Url("/bytes?n=7000").c_str(), RootPath("/mnt/UDISK/c.bin").c_str(),
                                     RecordReport, nullptr, nullptr);
            ASSERT_NE(nullptr, id);
            EXPECT_TRUE(FolderEntries(dlDir).empty());
            ASSERT_TRUE(RunUntil([] { return g_inetReports.size() == 3 && TableEmpty(); }));
            EXPECT_EQ(0, g_inetReports[2].result);
            EXPECT_EQ(PatternBytes(7000), ReadFile(RootPath("/mnt/UDISK/c.bin")));
            // The tree is shared by the cases that follow: give the folder back.
            ASSERT_EQ(0, chown(dlDir.c_str(), geteuid(), getegid()));
        }
    });
}

// The working file is made new: a name already there, a file or a link
// planted to point elsewhere, refuses the download and is left as it was. The
// identifier's bytes are fixed so that the name is known beforehand.
void FixedUuid(unsigned char *out) {
    // The bytes run from 0xa0 to 0xaf, which gives the identifier
    // a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf. Every request started with this generator gets the
    // same one, so such downloads must not overlap.
    for (int i = 0; i < 16; i++) out[i] = static_cast<unsigned char>(0xa0 + i);
}

TEST(InetDownload, WorkingFileIsNeverOpenedThroughWhatIsThere) {
    if (!TmpHasRoomForWorkingFiles()) GTEST_SKIP() << "less than 100 MiB free under /tmp";
    ZEL_IN_CHILD([] {
        HttpServer server;
        StartEngine();
        // The engine takes its identifiers from this pointer, so it has to be replaced before the
        // first start call. The test then turns the same bytes into text and gets the name that
        // the engine will try to create.
        g_pInetUuidGenerate = FixedUuid;
        unsigned char bytes[16];
        FixedUuid(bytes);
        // 36 characters and the terminator, the size uuid_unparse_lower needs.
        char id[37];
        uuid_unparse_lower(bytes, id);
        std::string working = RootPath("/tmp/dl/w.bin_") + id + ".dl";
        std::string victim = RootPath("/tmp/victim");
        WriteFile(victim, "keep");
        std::string url = server.Url("/bytes?n=5000");
        std::string dest = RootPath("/mnt/UDISK/w.bin");
        for (bool link : {true, false}) {
            if (link) {
                ASSERT_EQ(0, symlink(victim.c_str(), working.c_str()));
            } else {
                WriteFile(working, "planted");
            }
            EXPECT_EQ(nullptr, InetHttpDlFileAsync(url.c_str(), dest.c_str(), RecordReport, nullptr, nullptr));
            // -17 is the negated EEXIST. Exclusive creation fails this way for a regular file and
            // also for a link, wherever the link points, so both rounds expect the same number.
            EXPECT_TRUE(LogShows("Open " + working + " Error: -17"));
            struct stat st;
            ASSERT_EQ(0, lstat(working.c_str(), &st));
            EXPECT_EQ(link, S_ISLNK(st.st_mode));
            // In the link round this reads through the link and so sees the victim's "keep". In
            // the other round it sees the planted file's own text.
            EXPECT_EQ(link ? "keep" : "planted", ReadFile(working));
            EXPECT_EQ("keep", ReadFile(victim));
            // The refused start must not leave an empty destination behind either.
            EXPECT_FALSE(FileExists(dest));
            // The fixed identifier leads to the same name each time, so the planted entry has to
            // go before the next round can plant its own and before the last download can succeed.
            ASSERT_EQ(0, unlink(working.c_str()));
        }
        EXPECT_TRUE(TableEmpty());
        // With the name free the same download goes through.
        ASSERT_NE(nullptr, InetHttpDlFileAsync(url.c_str(), dest.c_str(), RecordReport, nullptr, nullptr));
        ASSERT_TRUE(RunUntil([] { return g_inetReports.size() == 1 && TableEmpty(); }));
        EXPECT_EQ(0, g_inetReports[0].result);
        EXPECT_EQ(PatternBytes(5000), ReadFile(dest));
        EXPECT_EQ("keep", ReadFile(victim));
        // Three calls were made and one request arrived: the two refused ones did not reach the
        // server.
        EXPECT_EQ(1u, server.Requests().size());
    });
}

// Things planted where a download writes its destination directly (a
// destination under /tmp): in a sticky world-writable folder a link is
// followed only when this process's user (or the folder's owner) owns it and a
// file of another user is not written into; anything but a regular file is
// refused everywhere, without blocking. A refused download starts nothing and
// leaves what was planted, and what it points at, as it was. The other user
// plants before the engine's threads start (a child forked later would carry
// none of them, which the leak check takes for leaks).
struct Planted {
    enum Folder { kShared, kOwn, kOthers };  // sticky 01777; ours 0700; the other user's 0755
    const char *what;
    Folder folder;
    bool byOther;                                        // planted by the other user
    std::function<void(const std::string &path)> plant;  // makes path
    bool followed;                                       // the download goes through (into what path names)
};

mode_t LinkMode(const std::string &path) {
    struct stat st;
    // lstat describes a link itself and not its target. When nothing is there the result is 0,
    // which matches none of the file types, so a planted thing that has vanished shows up as a
    // difference.
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

TEST(InetDownloadPlanted, DirectDestinationIsOpenedOnlyWhenItIsSafe) {
    if (!OtherUserAvailable()) GTEST_SKIP() << "needs root to act as another user";
    ZEL_IN_CHILD(
        [] {
            // The victim exists and must keep its text. The second path does not exist, and must
            // not come into being through the dangling link.
            static std::string s_victim = RootPath("/etc/important");
            static std::string s_fresh = RootPath("/etc/made-through-a-link");
            static std::string s_own = RootPath("/tmp/own.bin");
            // The target is captured by value, since the returned function is stored in the table
            // and runs after linkTo has returned. A failed ASSERT inside it leaves only that inner
            // function, not the test.
            auto linkTo = [](const std::string &target) {
                return [target](const std::string &p) { ASSERT_EQ(0, symlink(target.c_str(), p.c_str())); };
            };
            auto fifo = [](const std::string &p) { ASSERT_EQ(0, mkfifo(p.c_str(), 0666)); };
            Planted cases[] = {
                {"another user's link to a file", Planted::kShared, true, linkTo(s_victim), false},
                {"another user's dangling link", Planted::kShared, true, linkTo(s_fresh), false},
                {"another user's file", Planted::kShared, true,
                 [](const std::string &p) {
                     WriteFile(p, "planted");
                     // The mode is set explicitly because the umask may take bits away when the
                     // file is created. With write permission for everybody, the refusal has to
                     // come from the file's owner and not from its mode.
                     ASSERT_EQ(0, chmod(p.c_str(), 0666));
                 },
                 false},
                {"another user's FIFO", Planted::kShared, true, fifo, false},
                {"our own FIFO outside a shared folder", Planted::kOwn, false, fifo, false},
                {"our own link in the shared folder", Planted::kShared, false, linkTo(s_own), true},
                {"another user's link in a folder of that user's own", Planted::kOthers, true, linkTo(s_own), true},
            };
            std::string shared = RootPath("/tmp/shared");
            std::string ownFolder = RootPath("/tmp/own");
            std::string otherFolder = shared + "/others";
            MakeSharedFolder(shared);
            ASSERT_EQ(0, mkdir(ownFolder.c_str(), 0700));
            WriteFile(s_victim, "keep");
            std::vector<std::string> paths;
            for (const Planted &c : cases) {
                // The index in the name keeps the cases apart within the shared folder. The FIFO
                // of our own is the fifth entry, for example, and becomes x4.bin in ownFolder,
                // while the last entry becomes x6.bin in the other user's folder.
                const std::string &folder =
                    c.folder == Planted::kShared ? shared : (c.folder == Planted::kOwn ? ownFolder : otherFolder);
                paths.push_back(folder + "/x" + std::to_string(paths.size()) + ".bin");
            }
            // The other user makes this folder and the links in person so that the ownership is
            // real. That works because the shared folder already exists and is writable for
            // everybody.
            ASSERT_TRUE(RunAsOtherUser([&] {
                ASSERT_EQ(0, mkdir(otherFolder.c_str(), 0755));
                for (size_t i = 0; i < paths.size(); i++) {
                    if (cases[i].byOther) cases[i].plant(paths[i]);
                }
            }));
            for (size_t i = 0; i < paths.size(); i++) {
                if (!cases[i].byOther) cases[i].plant(paths[i]);
            }

            HttpServer server;
            StartEngine();
            std::string url = server.Url("/bytes?n=300000");
            for (size_t i = 0; i < paths.size(); i++) {
                const Planted &c = cases[i];
                const std::string &path = paths[i];
                // The type is noted before the download so that it can be compared afterwards. The
                // two cases that are followed also share one target file, which is removed before
                // each case, so the bytes found later can only come from this download.
                mode_t planted = LinkMode(path);
                ::unlink(s_own.c_str());
                size_t reports = g_inetReports.size();
                const char *id = InetHttpDlFileAsync(url.c_str(), path.c_str(), RecordReport, nullptr, nullptr);
                if (!c.followed) {
                    EXPECT_EQ(nullptr, id) << c.what;
                    // Only the beginning of the message is compared, so the cases are free to fail
                    // with different error numbers.
                    EXPECT_TRUE(LogShows("Open " + path + " Error: ")) << c.what;
                    // A report for a refused download would be a late one, so the loop runs on for
                    // a moment before the count is compared.
                    RunFor(100);
                    EXPECT_EQ(reports, g_inetReports.size()) << c.what;
                } else {
                    ASSERT_NE(nullptr, id) << c.what;
                    ASSERT_TRUE(RunUntil([&] { return g_inetReports.size() == reports + 1 && TableEmpty(); }))
                        << c.what;
                    EXPECT_EQ(0, g_inetReports.back().result) << c.what;
                    // The comparison is made outside the macro so that a mismatch does not print
                    // 300000 bytes into the test's output.
                    EXPECT_TRUE(ReadFile(s_own) == PatternBytes(300000)) << c.what;
                }
                // What was planted is still there, the same kind of thing.
                EXPECT_EQ(planted & S_IFMT, LinkMode(path) & S_IFMT) << c.what;
                EXPECT_EQ("keep", ReadFile(s_victim)) << c.what;
                EXPECT_FALSE(FileExists(s_fresh)) << c.what;
                // The type came from lstat, so links do not get in here, and neither does a FIFO,
                // where reading would block with no writer at the other end. Only the other user's
                // regular file is left.
                if (S_ISREG(planted)) {
                    EXPECT_EQ("planted", ReadFile(path)) << c.what;
                }
                EXPECT_TRUE(TableEmpty()) << c.what;
            }
            // Five cases are refused and two are followed, so two requests in total show that a
            // refusal happens before the server is contacted.
            EXPECT_EQ(2u, server.Requests().size());
        },
        20000);
}

// The same rules for a destination reached through a working file: it is
// checked before any byte is fetched and again just before the copy, which
// would otherwise follow a link planted during the transfer (the other user's
// link is made beforehand and moved into place while the data flows).
TEST(InetDownloadPlanted, DestinationBehindAWorkingFileIsCheckedBeforeAndAtTheCopy) {
    if (!OtherUserAvailable()) GTEST_SKIP() << "needs root to act as another user";
    if (!TmpHasRoomForWorkingFiles()) GTEST_SKIP() << "less than 100 MiB free under /tmp";
    ZEL_IN_CHILD([] {
        static std::string s_shared = RootPath("/mnt/UDISK/shared");
        static std::string s_victim = RootPath("/etc/important");
        // These paths build on s_shared, and static locals are initialised in the order in which
        // they are reached, so s_shared has to come first. They are static because the progress
        // callback below cannot capture.
        static std::string s_staged = s_shared + "/staging/late.bin";
        static std::string s_late = s_shared + "/late.bin";
        std::string linked = s_shared + "/linked.bin";
        MakeSharedFolder(s_shared);
        WriteFile(s_victim, "keep");
        ASSERT_TRUE(RunAsOtherUser([&] {
            ASSERT_EQ(0, symlink(s_victim.c_str(), linked.c_str()));
            // The link is prepared in a folder next to its final place, on the same file system.
            // Moving it there later takes a single rename, which keeps the other user as the
            // link's owner even though this process does the moving.
            ASSERT_EQ(0, mkdir((s_shared + "/staging").c_str(), 0755));
            ASSERT_EQ(0, symlink(s_victim.c_str(), s_staged.c_str()));
        }));
        HttpServer server;
        StartEngine();
        std::string url = server.Url("/bytes?n=300000&rate=3000000");
        EXPECT_EQ(nullptr, InetHttpDlFileAsync(url.c_str(), linked.c_str(), RecordReport, nullptr, nullptr));
        EXPECT_TRUE(LogShows("Open " + linked + " Error: "));
        // The link was already in place at the start, so the first check has to stop the download
        // before anything is sent.
        EXPECT_TRUE(server.Requests().empty());

        static bool s_planted = false;
        const char *id = InetHttpDlFileAsync(
            url.c_str(), s_late.c_str(), RecordReport,
            [](const char *, const char *, uint8_t, void *) {
                // The flag is set only when the rename has worked. Until then each progress call
                // tries again, and afterwards the staged link is gone and must not be looked for
                // any more.
                if (!s_planted) s_planted = rename(s_staged.c_str(), s_late.c_str()) == 0;
            },
            nullptr);
        ASSERT_NE(nullptr, id);
        std::string copy = id;
        ASSERT_TRUE(RunUntil([] { return g_inetReports.size() == 1 && TableEmpty(); }));
        EXPECT_TRUE(s_planted);
        EXPECT_EQ(ZEL_INET_WRITE_ERROR, g_inetReports[0].result);
        EXPECT_EQ("keep", ReadFile(s_victim));
        // The link is still there after the failed copy: it was neither followed nor replaced by a
        // file.
        EXPECT_TRUE(S_ISLNK(LinkMode(s_late)));
        // The complete download is not lost: it stays in its working file.
        std::string working = RootPath("/tmp/dl/late.bin_" + copy + ".dl");
        EXPECT_TRUE(ReadFile(working) == PatternBytes(300000));
        EXPECT_TRUE(LogShows("Download kept in " + working));
    });
}

// A download through a working file that does not succeed leaves a good
// destination as it was (its bytes, its mode) and its working file goes.
TEST(InetDownload, FailedOrCancelledDownloadLeavesTheDestinationAsItWas) {
    if (!TmpHasRoomForWorkingFiles()) GTEST_SKIP() << "less than 100 MiB free under /tmp";
    enum End { kDropped, kCancelled, kTimedOut };
    struct Case {
        const char *what;
        const char *url;
        End end;
        // The result is libcurl's code negated: -18 is its "partial file", for a connection that
        // ends before the announced length. A cancelled download and one that ran out of time
        // share one code, so a caller cannot tell them apart by the result.
        int result;
    } cases[] = {
        {"connection dropped", "/bytes?n=300000&drop_after=100000", kDropped, -18},
        {"cancelled", "/bytes?n=5000000&rate=1000000", kCancelled, ZEL_INET_TIMED_OUT},
        {"timed out", "/bytes?n=300000&stall_after=3000", kTimedOut, ZEL_INET_TIMED_OUT},
    };
    for (const Case &c : cases) {
        ZEL_IN_CHILD([c] {
            HttpServer server;
            StartEngine();
            std::string dest = RootPath("/mnt/UDISK/good.bin");
            WriteFile(dest, "good data!");
            // A file newly created with ordinary permissions has no execute bits, so a destination
            // that was replaced rather than left alone would show by its mode even if the text
            // were the same.
            ASSERT_EQ(0, chmod(dest.c_str(), 0755));
            const char *id =
                InetHttpDlFileAsync(server.Url(c.url).c_str(), dest.c_str(), RecordReport, nullptr, nullptr);
            ASSERT_NE(nullptr, id) << c.what;
            std::string copy = id;
            // The download call takes no time limit, so the test sets 400 ms on the libcurl handle
            // of the live request. This has to happen while the request is still in the table, or
            // the lookup would have nothing to return.
            if (c.end == kTimedOut) curl_easy_setopt(InetFindRequest(id)->pEasy, CURLOPT_TIMEOUT_MS, 400L);
            if (c.end == kCancelled) {
                // The cancel waits for the first bytes so that it meets a transfer under way with
                // a partly filled working file. The request must still be running at that point,
                // which the five million bytes provide for.
                ASSERT_TRUE(RunUntil([&] { return InetFindRequest(copy.c_str())->dataSize > 0; }));
                EXPECT_EQ(0, InetCancelDownload(copy.c_str()));
            }
            ASSERT_TRUE(RunUntil([] { return !g_inetReports.empty() && TableEmpty(); })) << c.what;
            RunFor(100);
            ASSERT_EQ(1u, g_inetReports.size()) << c.what;
            EXPECT_EQ(c.result, g_inetReports[0].result) << c.what;
            // Only the length is printed on a mismatch, which is enough to tell an emptied file
            // from one with part of the download in it.
            std::string now = ReadFile(dest);
            EXPECT_TRUE(now == "good data!") << c.what << ": " << now.size() << " bytes";
            struct stat st;
            ASSERT_EQ(0, stat(dest.c_str(), &st));
            EXPECT_EQ(0755u, st.st_mode & 07777) << c.what;
            EXPECT_TRUE(FolderEntries(RootPath("/tmp/dl")).empty()) << c.what;
        });
    }
}

// Without an announced length there is no total to divide by. The callback is still called, but
// with 0 each time, even at the end, where a download of known size reaches 100. A progress
// display must not take 100 as the sign of completion.
TEST(InetDownload, ProgressWithoutAKnownSizeIsZeroPercent) {
    ZEL_IN_CHILD([] {
        HttpServer server;
        StartEngine();
        std::string dest = RootPath("/tmp/chunked.bin");
        ASSERT_NE(nullptr, InetHttpDlFileAsync(server.Url("/bytes?n=200000&nolength=1&rate=1000000").c_str(),
                                               dest.c_str(), RecordReport, RecordPercent, nullptr));
        ASSERT_TRUE(RunUntil([] { return !g_inetReports.empty() && TableEmpty(); }));
        EXPECT_EQ(0, g_inetReports[0].result);
        EXPECT_EQ(PatternBytes(200000), ReadFile(dest));
        ASSERT_FALSE(g_inetPercents.empty());
        for (int p : g_inetPercents) EXPECT_EQ(0, p);
    });
}

// Cancelling from a progress callback while data flows: the one report comes
// once libcurl has returned (never inside the callback, where libcurl refuses
// a retry), and nothing follows. A destination written directly keeps the
// bytes received so far; one behind a working file is left as it was (here:
// not there) and the working file goes.
TEST(InetDownload, CancelDuringDataReportsOnceAfterTheProgressCallback) {
    // The static variables in the body start afresh for each path only because each round runs in
    // its own child. In one process the second round would find s_cancelReturn already set and
    // would not cancel at all.
    for (const char *where : {"/tmp/cancel.bin", "/mnt/UDISK/cancel.bin"}) {
        ZEL_IN_CHILD([where] {
            HttpServer server;
            StartEngine();
            static std::string s_id;
            static int s_cancelReturn = -1;
            static size_t s_reportsInCancel = 0;
            std::string dest = RootPath(where);
            // What is expected further down follows this decision and not the path, so the case
            // also holds when /tmp is short of room and the second destination is written
            // directly.
            bool working = InetUseWorkingFile(dest.c_str(), GetPartitionFreeSize((RootPath("/tmp") + "/").c_str()));
            const char *id = InetHttpDlFileAsync(
                server.Url("/bytes?n=5000000&rate=500000").c_str(), dest.c_str(), RecordReport,
                [](const char *, const char *pReqId, uint8_t percent, void *) {
                    // Two percent of 5000000 are 100000 bytes, so data has certainly arrived. The
                    // value -1 means that no cancel was made yet, which limits the callback to one
                    // cancel although it is called again and again.
                    if (percent >= 2 && s_cancelReturn == -1) {
                        s_cancelReturn = InetCancelDownload(pReqId);
                        // The count is taken while the callback is still running. It has to be 0
                        // here and may become 1 only after the callback has returned.
                        s_reportsInCancel = g_inetReports.size();
                    }
                },
                nullptr);
            ASSERT_NE(nullptr, id);
            s_id = id;
            ASSERT_TRUE(RunUntil([] { return TableEmpty(); }));
            EXPECT_EQ(0, s_cancelReturn);
            EXPECT_EQ(0u, s_reportsInCancel);  // not made inside the progress callback
            RunFor(300);
            ASSERT_EQ(1u, g_inetReports.size());
            const InetReport &r = g_inetReports[0];
            EXPECT_EQ(ZEL_INET_TIMED_OUT, r.result);
            EXPECT_EQ(s_id, r.id);
            EXPECT_EQ(dest, r.path);
            EXPECT_GT(r.size, 0u);
            EXPECT_LT(r.size, 5000000u);
            if (working) {
                EXPECT_FALSE(FileExists(dest));
            } else {
                // The reported size and the length of the file have to agree to the byte: the file
                // holds exactly the first r.size bytes of the pattern, with nothing counted that
                // was not written.
                EXPECT_TRUE(ReadFile(dest) == PatternBytes(r.size));
            }
            EXPECT_TRUE(FolderEntries(RootPath("/tmp/dl")).empty());
            EXPECT_TRUE(LogShows("Cancel Download: " + s_id));
            // Once released the identifier is unknown: nothing happens.
            EXPECT_EQ(0, InetCancelDownload(s_id.c_str()));
            EXPECT_EQ(0, InetCancelDownload("no-such-request"));
            EXPECT_EQ(0, InetCancelDownload(nullptr));
            EXPECT_EQ(0, InetCancelDownload(""));
            EXPECT_EQ(1u, g_inetReports.size());
        });
    }
}

TEST(InetDownload, SecondCancelMakesNoCall) {
    ZEL_IN_CHILD([] {
        HttpServer server;
        StartEngine();
        const char *id = InetHttpDlFileAsync(server.Url("/bytes?n=100000&stall_after=10").c_str(),
                                             RootPath("/tmp/twice.bin").c_str(), RecordReport, nullptr, nullptr);
        ASSERT_NE(nullptr, id);
        std::string copy = id;
        // Outside a libcurl callback the report is made before the cancel call returns, as the
        // next line shows without running the loop. A caller must therefore be ready for its own
        // callback to run during the cancel.
        EXPECT_EQ(0, InetCancelDownload(id));
        ASSERT_EQ(1u, g_inetReports.size());
        EXPECT_EQ(ZEL_INET_TIMED_OUT, g_inetReports[0].result);
        // The request may still be in the table here, already cancelled, so this differs from
        // cancelling an unknown identifier. The copy is used because the first cancel may have
        // ended the life of the returned pointer.
        EXPECT_EQ(0, InetCancelDownload(copy.c_str()));
        EXPECT_EQ(1u, g_inetReports.size());
        // Even a transfer that never sends again is released, within a watchdog tick or two.
        EXPECT_TRUE(RunUntil(TableEmpty, 3000));
        EXPECT_EQ(1u, g_inetReports.size());
    });
}

// These failures appear only once the transfer runs, so the start call still returns an identifier
// and the reason arrives in the report. That is the opposite of refused arguments, where there is
// no identifier and no report.
TEST(InetDownload, NetworkFailuresReachTheCallerAsLibcurlsCode) {
    ZEL_IN_CHILD([] {
        TestCa ca = MakeTestCa(RootPath("/ca"));
        TestCa other = MakeOtherCa(RootPath("/ca"));
        HttpServer tlsServer(&ca);
        // Trust the other CA only: the server's certificate does not verify.
        StartEngine(other.caFile);
        // Nobody listens on this port, so the connection is refused at once. The second case uses
        // a name under .invalid, a domain reserved so that it does not resolve.
        uint16_t closedPort = FreeTcpPort();
        struct Case {
            std::string url;
            int result;
        } cases[] = {
            {"http://127.0.0.1:" + std::to_string(closedPort) + "/x", ZEL_INET_CONNECT_FAILED},
            {"http://no-such-host.invalid/x", ZEL_INET_UNKNOWN_HOST},
            {tlsServer.Url("/bytes?n=10"), ZEL_INET_PEER_UNTRUSTED},
        };
        int n = 0;
        for (const Case &c : cases) {
            std::string dest = RootPath("/tmp/fail" + std::to_string(n++));
            const char *id = InetHttpDlFileAsync(c.url.c_str(), dest.c_str(), RecordReport, nullptr, nullptr);
            ASSERT_NE(nullptr, id) << c.url;
            std::string copy = id;
            // Reports of the earlier cases stay in the list, so this waits for the one that
            // belongs to this identifier. The longer limit leaves room for the name lookup.
            ASSERT_TRUE(RunUntil([&] { return ReportsOf(copy).size() == 1 && TableEmpty(); }, 8000)) << c.url;
            EXPECT_EQ(c.result, ReportsOf(copy)[0].result) << c.url;
            // All three cases fail before a response body begins, so no bytes are counted.
            EXPECT_EQ(0u, ReportsOf(copy)[0].size) << c.url;
        }
    });
}

TEST(InetDownload, HttpsWithTheRightCa) {
    ZEL_IN_CHILD([] {
        TestCa ca = MakeTestCa(RootPath("/ca"));
        HttpServer tlsServer(&ca);
        // The only difference from the failing case in the previous test is the authority the
        // engine is started with, so that failure comes from the certificate check and not from
        // the TLS server.
        StartEngine(ca.caFile);
        std::string dest = RootPath("/tmp/tls.bin");
        ASSERT_NE(nullptr, InetHttpDlFileAsync(tlsServer.Url("/bytes?n=70000").c_str(), dest.c_str(), RecordReport,
                                               nullptr, nullptr));
        ASSERT_TRUE(RunUntil([] { return !g_inetReports.empty() && TableEmpty(); }));
        EXPECT_EQ(0, g_inetReports[0].result);
        EXPECT_EQ(PatternBytes(70000), ReadFile(dest));
    });
}

// A disk that fills up is a failure (libcurl's write error), never a success
// with a short file.
TEST(InetDownload, FullDiskIsReportedAsAWriteError) {
    ZEL_IN_CHILD([] {
        HttpServer server;
        StartEngine();
        // By default this signal ends the process when a file grows past the limit. Ignored, it
        // lets the write fail with EFBIG instead, which is the error the engine has to handle.
        signal(SIGXFSZ, SIG_IGN);
        // A limit on the file size stands in for a full disk. It holds for the whole process, and
        // lowering the hard limit cannot be undone without privileges, so it has to stay inside
        // the child.
        struct rlimit lim = {256 * 1024, 256 * 1024};
        ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &lim));
        std::string dest = RootPath("/tmp/full.bin");
        ASSERT_NE(nullptr, InetHttpDlFileAsync(server.Url("/bytes?n=1000000").c_str(), dest.c_str(), RecordReport,
                                               nullptr, nullptr));
        ASSERT_TRUE(RunUntil([] { return !g_inetReports.empty() && TableEmpty(); }));
        ASSERT_EQ(1u, g_inetReports.size());
        EXPECT_EQ(ZEL_INET_WRITE_ERROR, g_inetReports[0].result);
        // Every byte counted is in the file, up to the limit.
        EXPECT_EQ(256u * 1024u, g_inetReports[0].size);
        EXPECT_EQ(PatternBytes(256 * 1024), ReadFile(dest));
        // -27 is the negated EFBIG, which the lowered limit causes; a disk that is really full
        // would give another number but the same result for the caller.
        EXPECT_TRUE(LogShows("Write " + dest + " Error: -27"));
    });
}

// The copy from the working file fails (its destination folder went away
// during the transfer): a failure, and the complete data stays in the
// working file.
TEST(InetDownload, FailedCopyToTheDestinationIsAFailureAndKeepsTheWorkingFile) {
    if (!TmpHasRoomForWorkingFiles()) GTEST_SKIP() << "less than 100 MiB free under /tmp";
    ZEL_IN_CHILD([] {
        HttpServer server;
        StartEngine();
        static std::string s_dir = RootPath("/mnt/UDISK/gone");
        // The folder has to exist at the start, because a destination that cannot be opened is
        // refused before the transfer. The callback then removes it, which rmdir does only while
        // it is empty, so the early check must not leave a file in it. Later calls of the callback
        // fail without effect.
        ASSERT_EQ(0, mkdir(s_dir.c_str(), 0755));
        const char *id = InetHttpDlFileAsync(
            server.Url("/bytes?n=300000&rate=1000000").c_str(), (s_dir + "/f.bin").c_str(), RecordReport,
            [](const char *, const char *, uint8_t, void *) { rmdir(s_dir.c_str()); }, nullptr);
        ASSERT_NE(nullptr, id);
        std::string copy = id;
        ASSERT_TRUE(RunUntil([] { return !g_inetReports.empty() && TableEmpty(); }));
        ASSERT_EQ(1u, g_inetReports.size());
        EXPECT_EQ(ZEL_INET_WRITE_ERROR, g_inetReports[0].result);
        // The size is the full amount although the result is a failure: the transfer was complete
        // and only the copy went wrong. A caller must judge by the result and not by the size.
        EXPECT_EQ(300000u, g_inetReports[0].size);
        std::string working = RootPath("/tmp/dl/f.bin_" + copy + ".dl");
        EXPECT_EQ(PatternBytes(300000), ReadFile(working));
        EXPECT_TRUE(LogShows("Download kept in " + working));
    });
}

// Two hundred downloads started and cancelled at random: each gets at most
// one report, none after its cancel, and everything is released.
TEST(InetDownload, ManyStartedAndCancelledAtRandom) {
    ZEL_IN_CHILD(
        [] {
            HttpServer server;
            StartEngine();
            // The fixed seed repeats the same sequence of pauses and choices in every run. The
            // timing of the transfers still varies, so which downloads are caught by their cancel
            // can differ.
            std::mt19937 rng(12345);
            static std::set<std::string> s_cancelled;
            std::vector<std::string> ids;
            std::string url = server.Url("/bytes?n=200000&rate=2000000");
            for (int i = 0; i < 200; i++) {
                std::string dest = RootPath("/tmp/many" + std::to_string(i));
                const char *id = InetHttpDlFileAsync(url.c_str(), dest.c_str(), RecordReport, nullptr, nullptr);
                ASSERT_NE(nullptr, id);
                ids.push_back(id);
                RunFor(static_cast<int>(rng() % 3));
                // Cancel a random running one now and then.
                if (rng() % 2 == 0) {
                    // The choice is made among all identifiers so far, so it also falls on
                    // downloads that are finished or already cancelled. Those cancels must have no
                    // effect.
                    const std::string &victim = ids[rng() % ids.size()];
                    // The count has to be read before the cancel, because the cancel itself may
                    // report at once. Only a download without a report at this moment counts as
                    // cancelled; one that had already succeeded has to keep its result 0.
                    size_t before = ReportsOf(victim).size();
                    InetCancelDownload(victim.c_str());
                    if (before == 0) s_cancelled.insert(victim);
                }
            }
            ASSERT_TRUE(RunUntil(TableEmpty, 20000));
            RunFor(200);
            for (const std::string &id : ids) {
                std::vector<InetReport> reports = ReportsOf(id);
                // Not one report is missing or doubled, neither for downloads that ran to their
                // end nor for those cancelled once or several times.
                ASSERT_EQ(1u, reports.size()) << id;
                if (s_cancelled.count(id)) {
                    EXPECT_EQ(ZEL_INET_TIMED_OUT, reports[0].result);
                } else {
                    EXPECT_EQ(0, reports[0].result);
                }
            }
            // Without a single effective cancel the loop above would have checked only the
            // successful branch.
            EXPECT_FALSE(s_cancelled.empty());
            InetUnInit();
            // libuv runs the callbacks of closed handles from its loop, so one more turn without
            // waiting lets the shutdown finish before the child ends.
            uv_run(g_pMainLoop, UV_RUN_NOWAIT);
        },
        90000);
}

}  // namespace
}  // namespace zel::test
