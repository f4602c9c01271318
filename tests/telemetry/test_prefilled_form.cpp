// The form's texts as it first shows them and the numbers that stand in for
// an unreadable field are written apart (the window shows texts, a record
// needs numbers). Read as the form's fields are read, the texts must give
// exactly those numbers, or a first record from an untouched form would
// differ from one whose fields fell back.

#include "telemetry/PrefilledForm.h"
#include "telemetry/StatusRecord.h"
#include "telemetry/NumberText.h"
#include "telemetry/Reporting.h"

#include <gtest/gtest.h>

namespace {

TEST(FormDefaults, TheTextsReadAsTheNumbersThatStandInForThem)
{
    namespace text = pump::prefilled_form;
    const pump::SimulationNumbers numbers;
    const struct
    {
        std::string_view text;
        double number;
    } fields[] = {
        {text::voltageBase, numbers.voltageBase},
        {text::voltageRange, numbers.voltageRange},
        {text::currentBase, numbers.currentBase},
        {text::currentRange, numbers.currentRange},
    };
    for (const auto& field : fields)
        EXPECT_EQ(pump::readNumber(field.text), field.number) << field.text;
    EXPECT_EQ(pump::readWholeNumber(text::reportInterval), pump::kDefaultReportIntervalSeconds);
}

} // namespace
