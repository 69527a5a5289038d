// SPDX-License-Identifier: Apache-2.0
// Tests of the real driver environment's nap: what ends it (the runtime's request
// descriptor, a wake descriptor that is readable or at its end, the time) and
// that it leaves the request descriptor cleared for the next look.
#include "wrapper/driver_env.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <vector>

#include "lib/util.h"
#include "runtime/request_fd.h"

namespace {

bool readable(int fd) {
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

class NapTest : public testing::Test {
  protected:
    void SetUp() override {
        open_request_fd();
        ASSERT_GE(gavra_request_fd(), 0);
        gavra_clear_request_fd();
        ASSERT_EQ(0, pipe(pipe_));
    }
    void TearDown() override {
        if (pipe_[0] >= 0) close(pipe_[0]);
        if (pipe_[1] >= 0) close(pipe_[1]);
        gavra_clear_request_fd();
    }

    RUNTIME_DRIVER_ENV env_;
    int pipe_[2] = {-1, -1};
};

// None of these may wait for its ten seconds; the bound says which one did.
const double LONG_NAP = 10;

TEST_F(NapTest, ARequestChangeEndsTheNapAndIsCleared) {
    signal_request_change();
    double start = dtime();
    EXPECT_FALSE(env_.nap(LONG_NAP, {pipe_[0]})) << "no wake descriptor was ready";
    EXPECT_LT(dtime() - start, LONG_NAP / 2) << "ended by the request descriptor";
    EXPECT_FALSE(readable(gavra_request_fd())) << "cleared: a later change ends the next nap";
}

TEST_F(NapTest, AWakeDescriptorEndsTheNap) {
    const struct {
        const char* why;
        bool write_byte;
        bool close_write_end;
    } cases[] = {
        {"readable", true, false},
        {"at its end (the other side went away)", false, true},
    };
    for (const auto& c : cases) {
        if (pipe_[0] < 0) {
            ASSERT_EQ(0, pipe(pipe_));
        }
        if (c.write_byte) {
            ASSERT_EQ(1, write(pipe_[1], "x", 1));
        }
        if (c.close_write_end) {
            close(pipe_[1]);
            pipe_[1] = -1;
        }
        double start = dtime();
        std::vector<int> fds = {pipe_[0]};
        EXPECT_TRUE(env_.nap(LONG_NAP, fds)) << c.why;
        EXPECT_LT(dtime() - start, LONG_NAP / 2) << c.why;
        close(pipe_[0]);
        if (pipe_[1] >= 0) close(pipe_[1]);
        pipe_[0] = pipe_[1] = -1;
    }
}

TEST_F(NapTest, NothingReadyEndsAtTheTime) {
    EXPECT_FALSE(env_.nap(0.05, {pipe_[0]}));
    for (double seconds : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
        EXPECT_FALSE(env_.nap(seconds, {pipe_[0]})) << seconds;
    }
    // A wake descriptor slot left empty (-1) is skipped.
    EXPECT_FALSE(env_.nap(0.05, {-1}));
}

}  // namespace
