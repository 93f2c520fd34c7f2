// The error queue and the tables from codes to messages and results.
#include "errors.h"

#include "host_fixture.h"

namespace {
// Checks the error queue kept in the run state and the functions that turn a packed error into a
// message number, a result and an overflow flag. Errors go in as a stage and a code and come out
// as one packed word, which is the form the mapping functions and the host message take.
class ErrorQueue : public LocatorTest {};

TEST_F(ErrorQueue, KeepsTheFirstSixteenAndPopsThemInOrder) {
    // The seventeenth push finds the queue full and is dropped, so the earliest errors of a chain
    // survive.
    for (int i = 1; i <= 17; ++i) PushError(run, i, 100 - i);
    EXPECT_EQ(run.errorCount, 16);
    for (int i = 1; i <= 16; ++i) EXPECT_EQ(PopError(run), PackError(i, 100 - i)) << "entry " << i;
    // Zero means empty, and popping an empty queue must not take the count below zero.
    EXPECT_EQ(PopError(run), 0u);
    EXPECT_EQ(run.errorCount, 0);
}

TEST_F(ErrorQueue, ClearErrorsEmptiesTheQueue) {
    PushError(run, 4, 10);
    PushError(run, 5, 14);
    EXPECT_EQ(ClearErrors(run), 0);
    EXPECT_EQ(run.errorCount, 0);
    EXPECT_EQ(PopError(run), 0u);
}

TEST_F(ErrorQueue, PacksStageHighAndCodeLow) {
    PushError(run, 1, 0);
    // Code 0 still packs to a non-zero word because the stage is not zero, so it can't be mistaken
    // for an empty queue.
    EXPECT_EQ(PopError(run), 0x10000u);
    EXPECT_EQ(PackError(46, 99), 0x2E0063u);
    // Each half keeps its low 16 bits: 0x12345 becomes 0x2345 and 0x6789A becomes 0x789A, so a
    // large code can't spill into the stage.
    EXPECT_EQ(PackError(0x12345, 0x6789A), 0x2345789Au);
}

struct CodeRow {
    int32_t stage, code;
    int32_t message;
    int result;
    int overflow;
};

// Codes 47 and 48 share message 6007 but differ in result, 4 against 6, and only 47 counts as an
// overflow.
TEST_F(ErrorQueue, MapsEveryCodeFamilyToItsMessageAndResult) {
    const CodeRow rows[] = {
        {1, 0, 6000, 1, 0},     {45, 89, 6000, 1, 0},  {7, 93, 6000, 1, 0},   {1, 98, 6000, 1, 0},
        {39, 81, 6001, 1, 0},   {33, 70, 6001, 1, 0},  {42, 88, 6001, 1, 0},  {5, 16, 6001, 1, 0},
        {23, 60, 6002, 1, 0},   {4, 13, 6002, 1, 0},   {5, 20, 6002, 1, 0},   {35, 77, 6004, 1, 0},
        {39, 65, 6004, 1, 0},   {2, 1, 6004, 1, 0},    {4, 25, 6004, 1, 0},   {40, 84, 6005, 1, 0},
        {3, 63, 6005, 1, 0},    {7, 33, 6005, 1, 0},   {1, 4, 6006, 1, 0},    {1, 7, 6006, 1, 0},
        {47, 47, 6007, 4, 1},   {14, 48, 6007, 6, 0},  {46, 99, 6007, 3, 1},  {46, 100, 6007, 2, 1},
        // Only the low 8 bits of a code count.
        {1, 0x100 + 47, 6007, 4, 1},
    };
    for (const CodeRow& row : rows) {
        uint32_t packed = PackError(row.stage, row.code);
        EXPECT_EQ(MessageNumber(packed), row.message) << row.stage << "," << row.code;
        EXPECT_EQ(MapResult(packed), row.result) << row.stage << "," << row.code;
        EXPECT_EQ(IsAreaOverflow(packed), row.overflow) << row.stage << "," << row.code;
    }
    // No error at all gives result 0, unlike stage 1 with code 0, which gives 1.
    EXPECT_EQ(MapResult(0), 0);
}

TEST_F(ErrorQueue, ShowErrorHandsTheWholePackedErrorToTheHost) {
    ShowError(PackError(46, 99));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].number, 6007);
    EXPECT_EQ(messages[0].constant, 3);
    EXPECT_EQ(messages[0].packed, 0x2E0063u);
}
}  // namespace
