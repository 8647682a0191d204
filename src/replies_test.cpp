/*
 * Checks which members and JSON types the conversions produce, above all for empty or absent
 * input.
 */
#include "replies.h"

#include <gtest/gtest.h>

TEST(RepliesJSON, PrinterInfoLeavesOutEmptyDetail) {
  // Joins the member names in stored order, so one comparison covers both presence and order.
  auto keys = [](const json::Value& v) {
    std::string out;
    for (const auto& [k, _] : std::get<json::Record>(v.v)) out += k + ",";
    return out;
  };
  EXPECT_EQ("name,isDefault,status,", keys(toJSON(PrinterInfo{"Zebra", false, "idle", ""})));
  EXPECT_EQ("name,isDefault,status,detail,",
            keys(toJSON(PrinterInfo{"Zebra", true, "error", "Out of labels"})));
}

TEST(RepliesJSON, AbsentListIsNullAndEmptyListIsArray) {
  EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(toJSON(PrinterList{}).v));
  // This optional holds a vector with no items, whereas PrinterList{} holds no vector.
  EXPECT_TRUE(
      std::holds_alternative<json::Array>(toJSON(PrinterList{std::vector<PrinterInfo>{}}).v));
  EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(toJSON(MediaList{}).v));
}

TEST(RepliesJSON, JobStateKeepsAnEmptyDetail) {
  // The encoded members stand in alphabetical order, not in the order toReply lists them.
  EXPECT_EQ(R"({"detail":"","ok":true,"state":"done"})", json::encode(toReply({"done", ""})));
  EXPECT_EQ(R"({"detail":"job-printing","ok":true,"state":"pending"})",
            json::encode(toReply({"pending", "job-printing"})));
}
