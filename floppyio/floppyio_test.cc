// SPDX-License-Identifier: Apache-2.0
// Tests of the floppy channel: the image's bytes, both sides, a guest process that
// knows only the layout header, synchronous waits, errors and exceptions.
#include "floppyio/floppyio.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <string>

#include "floppyio/floppyio_layout.h"
#include "lib/util.h"
#include "sim/testsupport/slot_dir_test.h"

using FloppyIONS::FloppyIO;
using FloppyIONS::FloppyIOException;

namespace {

// Runs the channel against real image files in a slot directory and compares both its return
// values and the raw bytes on disk with the layout. A test opens a host channel, and the peer is
// played by a second channel with F_GUEST, by bytes poked straight into the file, or by a forked
// process. The image file is the state both sides share, so a second channel on a live image is
// opened with F_NOCREATE and F_NORESET, or it would wipe the first one's text. Timeout tests
// shorten the wait to 1 s before the first call that blocks.
class FloppyIOTest : public SlotDirTest {
  protected:
    std::string image() { return read_slot_file("floppy.img"); }
    std::string path() {
        // /proc/self/fd shows the real path, without symbolic links.
        char real[4096];
        const char* dir = realpath(slot_dir_.c_str(), real) ? real : slot_dir_.c_str();
        return std::string(dir) + "/floppy.img";
    }

    // Puts bytes into the image the way the peer would, bypassing the class.
    void poke(int offset, const std::string& bytes) {
        // Neither O_CREAT nor O_TRUNC, so the image must already exist and the bytes around the
        // poked ones stay as they were.
        int fd = open(path().c_str(), O_RDWR);
        // A failed ASSERT returns from this helper, not from the test that called it.
        ASSERT_GE(fd, 0);
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()),
                  pwrite(fd, bytes.data(), bytes.size(), offset));
        close(fd);
    }
};

// Checks the half-open range from..to; `to` must not exceed s.size(), and an empty range counts as
// zero.
bool all_zero(const std::string& s, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
        if (s[i] != '\0') return false;
    }
    return true;
}

TEST_F(FloppyIOTest, NewHostChannelIsAZeroImageForOwnerAndGroupOnly) {
    FloppyIO floppy("floppy.img", 0);
    ASSERT_TRUE(floppy.ready()) << floppy.error_text;
    std::string img = image();
    ASSERT_EQ(static_cast<size_t>(FLOPPY_IMAGE_SIZE), img.size());
    EXPECT_TRUE(all_zero(img, 0, img.size()));

    struct stat st;
    ASSERT_EQ(0, stat("floppy.img", &st));
    EXPECT_EQ(0u, st.st_mode & 0007u) << "others may not read the account key";
    // The umask can trim the creation mode 0660, so group bits are not demanded here, just the
    // owner's read and write.
    EXPECT_EQ(0600u, st.st_mode & 0600u);
}

TEST_F(FloppyIOTest, EmptyingAnExistingImageTakesAwayOthersAccess) {
    write_slot_file("floppy.img", "old");
    // chmod sets the bits exactly, while a creation mode would pass through the umask. O_CREAT
    // keeps 0666 on an existing file, so it is the stream's own fchmod that has to bring it to
    // 0666 & 07770 = 0660.
    ASSERT_EQ(0, chmod("floppy.img", 0666));
    FloppyIO floppy("floppy.img", 0);
    ASSERT_TRUE(floppy.ready());
    struct stat st;
    ASSERT_EQ(0, stat("floppy.img", &st));
    EXPECT_EQ(0u, st.st_mode & 0007u);
    EXPECT_EQ(static_cast<off_t>(FLOPPY_IMAGE_SIZE), st.st_size);
}

TEST_F(FloppyIOTest, EachSideReadsOneAreaAndWritesTheOther) {
    // Plain numbers instead of the layout's constants, so a changed constant shows up here. The
    // guest rows are the host rows with input and output swapped: the host writes at 0 and raises
    // 28670, which is where the guest reads.
    const struct {
        int flags;
        int ofs_input, ofs_output, ofs_ctrl_in, ofs_ctrl_out;
        bool synchronous;
    } cases[] = {
        {0, 14335, 0, 28671, 28670, false},
        {FloppyIONS::F_GUEST, 0, 14335, 28670, 28671, false},
        {FloppyIONS::F_SYNCHRONOUS, 14335, 0, 28671, 28670, true},
        {FloppyIONS::F_GUEST | FloppyIONS::F_SYNCHRONOUS, 0, 14335, 28670, 28671, true},
    };
    for (const auto& c : cases) {
        FloppyIO floppy("floppy.img", c.flags);
        SCOPED_TRACE(c.flags);
        EXPECT_EQ(c.ofs_input, floppy.ofs_input);
        EXPECT_EQ(c.ofs_output, floppy.ofs_output);
        EXPECT_EQ(c.ofs_ctrl_in, floppy.ofs_ctrl_in);
        EXPECT_EQ(c.ofs_ctrl_out, floppy.ofs_ctrl_out);
        EXPECT_EQ(14335, floppy.sz_input);
        EXPECT_EQ(14335, floppy.sz_output);
        EXPECT_EQ(28672, floppy.sz_floppy);
        EXPECT_EQ(c.synchronous, floppy.synchronous);
        EXPECT_EQ(5, floppy.timeout);
        EXPECT_FALSE(floppy.use_exceptions);
    }
}

TEST_F(FloppyIOTest, SendPutsTextAtAreaStartAndRaisesControlByte) {
    FloppyIO floppy("floppy.img", 0);
    EXPECT_EQ(10, floppy.send("0123456789"));
    std::string img = image();
    ASSERT_EQ(static_cast<size_t>(FLOPPY_IMAGE_SIZE), img.size());
    EXPECT_EQ("0123456789", img.substr(0, 10));
    // Starts right after the text, so this covers the terminating zero as well as the padding up
    // to byte 14334.
    EXPECT_TRUE(all_zero(img, 10, 14335));
    EXPECT_EQ(1, img[28670]);
    EXPECT_EQ(0, img[28671]);
    EXPECT_TRUE(all_zero(img, 14335, 28670)) << "the guest's area is untouched";
}

TEST_F(FloppyIOTest, LongTextIsCutSoTheAreaKeepsItsZeroByte) {
    FloppyIO floppy("floppy.img", 0);
    // 20000 characters exceed the limit of 14335 - 1 = 14334, so the last 5666 are dropped and
    // send returns the shortened count.
    std::string text(20000, 'k');
    EXPECT_EQ(14334, floppy.send(text));
    std::string img = image();
    EXPECT_EQ(text.substr(0, 14334), img.substr(0, 14334));
    EXPECT_EQ('\0', img[14334]);
    EXPECT_TRUE(all_zero(img, 14335, 28670)) << "nothing spills into the guest's area";
    EXPECT_EQ(1, img[28670]);

    FloppyIO guest("floppy.img", FloppyIONS::F_GUEST | FloppyIONS::F_NOCREATE | FloppyIONS::F_NORESET);
    std::string got;
    EXPECT_EQ(14334, guest.receive(&got));
    EXPECT_EQ(text.substr(0, 14334), got);
}

TEST_F(FloppyIOTest, HostReceivesWhatTheGuestWroteAndAcknowledges) {
    FloppyIO floppy("floppy.img", 0);
    poke(FLOPPY_GUEST_TO_HOST_OFFSET, "done");
    poke(FLOPPY_GUEST_TO_HOST_CTRL, std::string(1, '\1'));
    // Old content shows that receive replaces the string and does not append to it.
    std::string got = "stale";
    EXPECT_EQ(4, floppy.receive(&got));
    EXPECT_EQ("done", got);
    EXPECT_EQ(0, image()[28671]);
}

TEST_F(FloppyIOTest, AreaWithoutZeroByteIsCutAtItsSize) {
    FloppyIO floppy("floppy.img", 0);
    // Raises the control byte at 28670, the byte right after the guest's area (14335..28669).
    // Reading one byte too far would then add a visible character; a zero there would pass for a
    // terminator and hide the mistake.
    floppy.send("for the guest");
    poke(FLOPPY_GUEST_TO_HOST_OFFSET, std::string(FLOPPY_AREA_SIZE, 'x'));
    std::string got;
    // The guest's control byte was left at 0: without F_SYNCHRONOUS, receive returns the area's
    // content regardless of it.
    EXPECT_EQ(14335, floppy.receive(&got));
    EXPECT_EQ(std::string(14335, 'x'), got);
}

TEST_F(FloppyIOTest, GuestSideReadsHostSendAndReplies) {
    FloppyIO host("floppy.img", 0);
    ASSERT_EQ(12, host.send("init data 42"));
    FloppyIO guest("floppy.img", FloppyIONS::F_GUEST | FloppyIONS::F_NOCREATE | FloppyIONS::F_NORESET);
    ASSERT_TRUE(guest.ready());
    EXPECT_EQ("init data 42", guest.receive());
    EXPECT_EQ(0, image()[28670]) << "the guest marks the host's text read";
    EXPECT_EQ(5, guest.send("reply"));
    EXPECT_EQ("reply", host.receive());
    // Receiving clears the control byte alone, so the same text could be read again.
    EXPECT_EQ("init data 42", image().substr(0, 12)) << "reading leaves the text in place";
}

// A program in the guest knows only the layout: it waits for the host's text,
// acknowledges it and answers with the text in capitals.
void raw_guest(const char* path) {
    int fd = open(path, O_RDWR);
    if (fd < 0) _exit(2);
    // Bounds the wait, so the child does not linger when the host fails before sending.
    double deadline = dtime() + 20;
    char ctrl = 0;
    while (dtime() < deadline) {
        if (pread(fd, &ctrl, 1, FLOPPY_HOST_TO_GUEST_CTRL) == 1 && ctrl == FLOPPY_CTRL_WAITING) break;
        usleep(10000);
    }
    if (ctrl != FLOPPY_CTRL_WAITING) _exit(3);
    char area[FLOPPY_AREA_SIZE];
    if (pread(fd, area, sizeof(area), FLOPPY_HOST_TO_GUEST_OFFSET) != FLOPPY_AREA_SIZE) _exit(4);
    ctrl = FLOPPY_CTRL_EMPTY;
    // Acknowledged after the area has been copied, because the host may overwrite the text as soon
    // as it sees this byte cleared.
    if (pwrite(fd, &ctrl, 1, FLOPPY_HOST_TO_GUEST_CTRL) != 1) _exit(5);
    // Zeroed and later written whole, so the reply has its terminator and padding, and nothing of
    // an earlier text remains behind it.
    char reply[FLOPPY_AREA_SIZE] = {0};
    // Stopping at 14334 keeps the last byte zero even when the host's area holds no zero byte.
    for (size_t i = 0; i < FLOPPY_MAX_TEXT && area[i]; ++i) {
        reply[i] = static_cast<char>(toupper(static_cast<unsigned char>(area[i])));
    }
    if (pwrite(fd, reply, sizeof(reply), FLOPPY_GUEST_TO_HOST_OFFSET) != FLOPPY_AREA_SIZE) _exit(6);
    // Raised after the text is written; the other way round, the host could read a half-written
    // reply.
    ctrl = FLOPPY_CTRL_WAITING;
    if (pwrite(fd, &ctrl, 1, FLOPPY_GUEST_TO_HOST_CTRL) != 1) _exit(7);
    close(fd);
    // _exit skips the exit handlers and the stdio buffers that the child copied from the test
    // process.
    _exit(0);
}

TEST_F(FloppyIOTest, SynchronousRoundTripWithAGuestProcess) {
    FloppyIO host("floppy.img", FloppyIONS::F_SYNCHRONOUS);
    ASSERT_TRUE(host.ready());
    std::string image_path = path();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // raw_guest ends in _exit on every path, so the child does not go on into the parent's checks
    // below.
    if (pid == 0) raw_guest(image_path.c_str());

    EXPECT_EQ(11, host.send("hello guest")) << host.error_text;
    std::string reply;
    EXPECT_EQ(11, host.receive(&reply)) << host.error_text;
    EXPECT_EQ("HELLO GUEST", reply);
    EXPECT_EQ(0, image()[FLOPPY_GUEST_TO_HOST_CTRL]);

    int status = 0;
    pid_t done = 0;
    // Polls for up to 2000 * 10 ms = 20 s, since a plain waitpid would hang the test along with a
    // stuck child.
    for (int i = 0; i < 2000 && done == 0; ++i) {
        done = waitpid(pid, &status, WNOHANG);
        if (done == 0) usleep(10000);
    }
    if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    // A child killed above did not exit by itself, so a hang is reported here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST_F(FloppyIOTest, SynchronousSendWithoutPeerTimesOutAndStaysNotReady) {
    FloppyIO host("floppy.img", FloppyIONS::F_SYNCHRONOUS);
    host.timeout = 1;   // the default of 5 s behaves the same, only slower
    EXPECT_EQ(-2, host.send("anyone there?"));
    EXPECT_EQ(-2, host.error);
    EXPECT_EQ("Timed-out while waiting for sync!", host.error_text);
    EXPECT_FALSE(host.ready());
    EXPECT_EQ(1, image()[28670]) << "the text itself was written";

    // A call on a channel that is not ready returns -4 and wraps the previous error text in
    // parentheses. The two receives and the reset below do the same, which gives the four layers
    // expected further down.
    EXPECT_EQ(-4, host.send("again"));
    EXPECT_EQ(-4, host.receive(nullptr));
    EXPECT_EQ("", host.receive());
    host.reset();
    EXPECT_EQ(
        "Stream is not ready! (Stream is not ready! (Stream is not ready! (Stream is not ready! "
        "(Timed-out while waiting for sync!))))",
        host.error_text);

    host.clear();
    EXPECT_TRUE(host.ready());
    EXPECT_EQ("", host.error_text);
    // With no peer to acknowledge, a synchronous send would time out again.
    host.synchronous = false;
    EXPECT_EQ(5, host.send("again"));
}

TEST_F(FloppyIOTest, SynchronousReceiveWithoutPeerTimesOut) {
    FloppyIO host("floppy.img", FloppyIONS::F_SYNCHRONOUS);
    host.timeout = 1;
    std::string got = "untouched";
    EXPECT_EQ(-2, host.receive(&got));
    EXPECT_EQ("untouched", got);
}

TEST_F(FloppyIOTest, UnopenableImageReportsNestedErrors) {
    FloppyIO floppy("no/such/dir/floppy.img", 0);
    EXPECT_FALSE(floppy.ready());
    EXPECT_EQ(-3, floppy.error);
    EXPECT_EQ("Error while creating floppy I/O file!", floppy.error_text);
    EXPECT_EQ(-4, floppy.send("x"));
    EXPECT_EQ("Stream is not ready! (Error while creating floppy I/O file!)", floppy.error_text);

    // F_NOCREATE falls back to creating a missing image, which fails too as the directory does not
    // exist; the code stays -3 and the message differs.
    FloppyIO nocreate("no/such/dir/floppy.img", FloppyIONS::F_NOCREATE);
    EXPECT_EQ(-3, nocreate.error);
    EXPECT_EQ("Error while creating floppy I/O file, because it wasn't found even though "
              "F_NOCREATE was specified!",
              nocreate.error_text);
}

TEST_F(FloppyIOTest, NoCreateKeepsAnExistingImageOrMakesAZeroOne) {
    {
        FloppyIO host("floppy.img", 0);
        host.send("kept");
    }
    FloppyIO again("floppy.img", FloppyIONS::F_NOCREATE | FloppyIONS::F_NORESET);
    ASSERT_TRUE(again.ready());
    EXPECT_EQ("kept", image().substr(0, 4));

    // A missing image is created and zeroed, whatever F_NORESET says.
    FloppyIO fresh("fresh.img", FloppyIONS::F_NOCREATE | FloppyIONS::F_NORESET);
    ASSERT_TRUE(fresh.ready());
    std::string img = read_slot_file("fresh.img");
    EXPECT_EQ(static_cast<size_t>(FLOPPY_IMAGE_SIZE), img.size());
    EXPECT_TRUE(all_zero(img, 0, img.size()));

    // Without F_NOCREATE the image is emptied; F_NORESET leaves it empty.
    FloppyIO emptied("floppy.img", FloppyIONS::F_NORESET);
    ASSERT_TRUE(emptied.ready());
    // It is the reset that fills the image to 28672 bytes, so skipping it leaves a length of 0.
    EXPECT_EQ("", image());
}

TEST_F(FloppyIOTest, ExceptionsCarryTheNewestMessageAndTheCode) {
    const struct {
        int flags;
        const char* message;
    } cases[] = {
        {FloppyIONS::F_EXCEPTIONS, "Error while creating floppy I/O file!"},
        {FloppyIONS::F_EXCEPTIONS | FloppyIONS::F_NOCREATE,
         "Error while creating floppy I/O file, because it wasn't found even though F_NOCREATE "
         "was specified!"},
    };
    for (const auto& c : cases) {
        try {
            FloppyIO floppy("no/such/dir/floppy.img", c.flags);
            // Reached when the constructor did not throw; ADD_FAILURE records this and lets the
            // loop continue.
            ADD_FAILURE() << "no exception for flags " << c.flags;
        } catch (const FloppyIOException& e) {
            EXPECT_EQ(-3, e.code);
            EXPECT_EQ(c.message, e.message);
            EXPECT_EQ(std::string(c.message) + ". Error code = -3", e.what());
        }
    }

    FloppyIO host("floppy.img", FloppyIONS::F_EXCEPTIONS | FloppyIONS::F_SYNCHRONOUS);
    EXPECT_TRUE(host.use_exceptions);
    host.timeout = 1;
    try {
        host.send("x");
        ADD_FAILURE() << "no exception on a timeout";
    } catch (const FloppyIOException& e) {
        EXPECT_EQ(-2, e.code);
        EXPECT_STREQ("Timed-out while waiting for sync!. Error code = -2", e.what());
    }
    // The exception did not clear the error, so the channel is still not ready and this send fails
    // without waiting.
    try {
        host.send("y");
        ADD_FAILURE() << "no exception on a channel that is not ready";
    } catch (const FloppyIOException& e) {
        EXPECT_EQ("Stream is not ready!", e.message) << "the exception holds the newest text only";
        EXPECT_EQ("Stream is not ready! (Timed-out while waiting for sync!)", host.error_text);
    }
}

TEST_F(FloppyIOTest, StreamFailureWithExceptionsThrowsTheStreamException) {
    // An emptied image without reset is shorter than the areas: reading fails.
    FloppyIO floppy("floppy.img", FloppyIONS::F_EXCEPTIONS | FloppyIONS::F_NORESET);
    std::string got;
    // The read meets the end of the file at once, and the error comes from the standard stream
    // instead of as a FloppyIOException. Callers using F_EXCEPTIONS have to expect both types.
    EXPECT_THROW(floppy.receive(&got), std::ios_base::failure);
}

TEST_F(FloppyIOTest, ImageDescriptorIsNotInheritedByChildren) {
    FloppyIO floppy("floppy.img", 0);
    ASSERT_TRUE(floppy.ready());
    std::string target = path();
    int found = 0;
    for (int fd = 0; fd < 1024; ++fd) {
        char link[4096];
        std::string proc = "/proc/self/fd/" + std::to_string(fd);
        // readlink adds no terminating zero, so one byte is held back for it. It returns -1 for
        // numbers that are not open, and those are skipped.
        ssize_t n = readlink(proc.c_str(), link, sizeof(link) - 1);
        if (n <= 0) continue;
        link[n] = 0;
        if (target != link) continue;
        ++found;
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    }
    // Without this count the test would also pass if no descriptor matched the path and the flag
    // was not checked at all.
    EXPECT_EQ(1, found);
}

}  // namespace
