// The error value: what a failure says on the console line.
#include <gtest/gtest.h>

#include <cerrno>

#include "common/Status.h"

namespace kestrel {
namespace {

// Builds error values with the default constructor, Error and FromErrno and compares the two texts
// they give. Reason joins the file and the cause; ToString puts the operation in front and the
// name of the code in brackets behind. A success reads OK in both.
TEST(Status, OkCarriesNothing) {
    Status s;
    EXPECT_TRUE(s.ok());
    EXPECT_EQ(s.code(), ErrorCode::kOk);
    EXPECT_EQ(s.Reason(), "OK");
    EXPECT_EQ(s.ToString(), "OK");
    // An operation and a file passed along with kOk do not turn the value into a failure.
    EXPECT_TRUE(Status::Error(ErrorCode::kOk, "write", "x").ok());
}

TEST(Status, ErrnoValuesMapToCodesAndKeepTheSystemText) {
    const struct {
        int e;
        ErrorCode code;
    } cases[] = {
        {ENOENT, ErrorCode::kNotFound},       {EACCES, ErrorCode::kAccessDenied},
        {EROFS, ErrorCode::kAccessDenied},    {EEXIST, ErrorCode::kExists},
        {ENOTDIR, ErrorCode::kNotADirectory}, {ENOSPC, ErrorCode::kNoSpace},
        {EIO, ErrorCode::kIoError},
    };
    for (const auto& c : cases) {
        Status s = Status::FromErrno(c.e, "write", "netmail/2.msg");
        EXPECT_FALSE(s.ok());
        EXPECT_EQ(s.code(), c.code) << c.e;
        // EACCES and EROFS share one code, so the original number is the way to tell them apart.
        EXPECT_EQ(s.osError(), c.e);
    }
    Status s = Status::FromErrno(EACCES, "write", "netmail/2.msg");
    EXPECT_EQ(s.Reason(), "netmail/2.msg: Permission denied");
    EXPECT_EQ(s.ToString(), "write netmail/2.msg: Permission denied (access denied)");
}

TEST(Status, DetailWithoutFileOrOperation) {
    Status s = Status::Error(ErrorCode::kFull, "", "", "limit of 5200 messages");
    EXPECT_EQ(s.Reason(), "limit of 5200 messages");
    EXPECT_EQ(s.ToString(), "limit of 5200 messages (full)");
    Status copy = s;  // values share their state and compare by content
    EXPECT_TRUE(copy.Is(ErrorCode::kFull));
    // With neither a detail nor a system text, the wording of the code itself becomes the cause.
    EXPECT_EQ(Status::Error(ErrorCode::kDamaged, "open", "a.sqd").Reason(), "a.sqd: damaged");
}

}  // namespace
}  // namespace kestrel
