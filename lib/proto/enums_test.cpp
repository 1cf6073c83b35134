/*
 * Checks the enumeration helpers against fixed tables of names and numbers for both interface
 * versions, covering number to name, name to number and full message names. The tables list values
 * in declaration order, so the first test also pins the order and numbering of each generated
 * enumeration. Undefined numbers must come back as their decimal digits, and name lookups must
 * match exactly.
 */
#include "lib/proto/enums.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "v1/helpers.pb.h"
#include "v1/measurements.pb.h"
#include "v1/rollingstock_information.pb.h"
#include "v2/helpers.pb.h"

namespace plo::proto {
namespace {

namespace v1 = tcms_kova_interface::v1;
namespace v2 = tcms_kova_interface::v2;

using Values = std::vector<std::pair<std::string, int>>;

// Declaration order, as in the tables.
const Values kEventClasses = {{"NOTVALID", 0}, {"A", 1}, {"B", 2}, {"C", 3},
                              {"D", 4},        {"E", 5}, {"F", 6}, {"T", 20}};
// After 0 the numbers run downwards from 7 to 1, so comparing by index checks declaration order
// rather than sorted numbers.
const Values kOperationalModes = {{"No_mode", 0},
                                  {"Dienstvaardig_met_bediende_cabine", 7},
                                  {"Dienstvaardig_zonder_bediende_cabine", 6},
                                  {"Gereed_continue", 5},
                                  {"Gereed", 4},
                                  {"Reinigen", 3},
                                  {"Bijvullen", 2},
                                  {"Sluimeren", 1}};
// The in_opzending value of each pair is the other one plus 16, for example 1 and 17 for Busy.
const Values kDestinationStatuses = {{"Idle_niet_in_opzending", 0},
                                     {"Idle_in_opzending", 16},
                                     {"Busy_niet_in_opzending", 1},
                                     {"Busy_in_opzending", 17},
                                     {"Bestemming_via_KOVA_niet_in_opzending", 2},
                                     {"Bestemming_via_KOVA_in_opzending", 18},
                                     {"Bestemming_via_TP_niet_in_opzending", 4},
                                     {"Bestemming_via_TP_in_opzending", 20}};

// One enumeration to check: its descriptor, the full name it must report and the table it must
// match in order.
struct EnumCase {
  const google::protobuf::EnumDescriptor* type;
  std::string fullName;
  const Values* values;
};

TEST(EnumsTest, EnumerationsMatchTheTablesInBothVersions) {
  const std::vector<EnumCase> cases = {
      {v1::Diagnostic_event_class_descriptor(), "tcms_kova_interface.v1.Diagnostic_event_class",
       &kEventClasses},
      {v2::Diagnostic_event_class_descriptor(), "tcms_kova_interface.v2.Diagnostic_event_class",
       &kEventClasses},
      {v1::Operational_modes_descriptor(), "tcms_kova_interface.v1.Operational_modes",
       &kOperationalModes},
      {v2::Operational_modes_descriptor(), "tcms_kova_interface.v2.Operational_modes",
       &kOperationalModes},
      {v1::Destination_statuses_descriptor(), "tcms_kova_interface.v1.Destination_statuses",
       &kDestinationStatuses},
      {v2::Destination_statuses_descriptor(), "tcms_kova_interface.v2.Destination_statuses",
       &kDestinationStatuses},
  };
  for (const EnumCase& c : cases) {
    SCOPED_TRACE(c.fullName);
    EXPECT_EQ(c.type->full_name(), c.fullName);
    // ASSERT rather than EXPECT, because the loop below indexes the table by the descriptor's
    // count and would read past the end of a shorter table.
    ASSERT_EQ(c.type->value_count(), static_cast<int>(c.values->size()));
    const EnumDictionary dictionary = EnumValues(*c.type);
    // An equal size shows that no name was lost as a duplicate key in the map.
    EXPECT_EQ(dictionary.size(), c.values->size());
    for (int i = 0; i < c.type->value_count(); ++i) {
      const auto& [name, number] = (*c.values)[static_cast<std::size_t>(i)];
      EXPECT_EQ(c.type->value(i)->name(), name);
      EXPECT_EQ(c.type->value(i)->number(), number);
      EXPECT_EQ(EnumName(*c.type, number), name);
      // at throws when the name is missing, which fails the test.
      EXPECT_EQ(dictionary.at(name), number);
    }
  }
}

TEST(EnumsTest, UndefinedNumberIsNamedByItsDecimalDigits) {
  struct Case {
    int number;
    std::string name;
  };
  // Operational_modes defines only 0 to 7, so each of these numbers falls back to its digits, with
  // the sign kept for -1.
  for (const Case& c : std::vector<Case>{{33, "33"}, {9, "9"}, {-1, "-1"}, {21, "21"}}) {
    EXPECT_EQ(EnumName(*v1::Operational_modes_descriptor(), c.number), c.name);
  }
  // The template overload finds the descriptor through GetEnumDescriptor, and a cast number
  // outside the enumeration still reads as its digits.
  EXPECT_EQ(EnumName(static_cast<v1::Destination_statuses>(33)), "33");
  EXPECT_EQ(EnumName(v1::Busy_in_opzending), "Busy_in_opzending");
  EXPECT_EQ(EnumName(v2::T), "T");
}

TEST(EnumsTest, NameToValueDictionaries) {
  EXPECT_EQ(EnumValues<v1::Destination_statuses>().at("Bestemming_via_TP_in_opzending"), 20);
  EXPECT_EQ(EnumValues<v1::Operational_modes>().at("Dienstvaardig_met_bediende_cabine"), 7);
  EXPECT_EQ(EnumFromName<v1::Operational_modes>("Gereed"), v1::Gereed);
  // Lookup is case-sensitive and by name only. A number's digits are not accepted in place of its
  // name, so EnumFromName does not undo EnumName's fallback.
  EXPECT_EQ(EnumFromName<v1::Operational_modes>("gereed"), std::nullopt);
  EXPECT_EQ(EnumFromName<v1::Operational_modes>("4"), std::nullopt);
}

TEST(EnumsTest, FullNames) {
  EXPECT_EQ(FullName<v1::Measurements>(), "tcms_kova_interface.v1.Measurements");
  // The name comes from the descriptor's own package, so it holds for messages outside
  // tcms_kova_interface too.
  EXPECT_EQ(FullName<xel_plo_dorn_interface::RollingStockInformation>(),
            "xel_plo_dorn_interface.RollingStockInformation");
}

}  // namespace
}  // namespace plo::proto
