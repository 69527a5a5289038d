// SPDX-License-Identifier: Apache-2.0
// Fixture of the end-to-end tests: the shared task fixture, with the guest
// programs of tests/e2e/guests (worker.sh unless a test names another).
#ifndef VELMARA_TESTS_E2E_E2E_TASK_TEST_H_
#define VELMARA_TESTS_E2E_E2E_TASK_TEST_H_

#include "sim/testsupport/task_test.h"

class E2ETaskTest : public TaskTest {
  protected:
    E2ETaskTest() : TaskTest(VELMARA_EXECUTABLE, E2E_GUEST_DIR, "worker.sh") {}
};

#endif  // VELMARA_TESTS_E2E_E2E_TASK_TEST_H_
