#include "app/diagnostics/diagnostic_redaction.h"

#include <gtest/gtest.h>

namespace tessarine {
namespace {

TEST(DiagnosticRedaction, Smoke) { EXPECT_EQ(redactDiagnosticText("", {}), ""); }

}  // namespace
}  // namespace tessarine
