/*
 * Pins the JSON shape of the backend's records: a printer's members and their order, and null
 * against an empty array for lists.
 */
#include "backend.h"

#include <gtest/gtest.h>

TEST(BackendJSON, PrinterInfoLeavesOutEmptyDetail) {
  // Joins the member names in order, so one string comparison catches a missing, extra or moved
  // member.
  auto keys = [](const json::Value& v) {
    std::string out;
    for (const auto& [k, _] : std::get<json::Record>(v.v)) out += k + ",";
    return out;
  };
  EXPECT_EQ("name,isDefault,status,", keys(toJSON(PrinterInfo{"Zebra", false, "idle", ""})));
  EXPECT_EQ("name,isDefault,status,detail,",
            keys(toJSON(PrinterInfo{"Zebra", true, "error", "Out of labels"})));
}

TEST(BackendJSON, AbsentListIsNullAndEmptyListIsArray) {
  EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(toJSON(PrinterList{}).v));
  EXPECT_TRUE(std::holds_alternative<json::Array>(toJSON(PrinterList{std::vector<PrinterInfo>{}}).v));
  EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(toJSON(MediaList{}).v));
}
