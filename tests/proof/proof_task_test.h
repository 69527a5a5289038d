// SPDX-License-Identifier: Apache-2.0
// Fixture of the proof tests: the shared task fixture, with the guest programs of
// tests/proof/guests (counter.sh unless a test names another).
#ifndef VELMARA_TESTS_PROOF_PROOF_TASK_TEST_H_
#define VELMARA_TESTS_PROOF_PROOF_TASK_TEST_H_

#include "sim/testsupport/task_test.h"

class ProofTaskTest : public TaskTest {
  protected:
    ProofTaskTest() : TaskTest(VELMARA_EXECUTABLE, PROOF_GUEST_DIR, "counter.sh") {}
};

#endif  // VELMARA_TESTS_PROOF_PROOF_TASK_TEST_H_
