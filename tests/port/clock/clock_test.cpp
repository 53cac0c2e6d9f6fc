// The clock's seams for tests: a replaced tick count or calendar time is
// what the clock reports, the date some days ago included, until the
// system source is restored.
#include <gtest/gtest.h>

#include <atomic>
#include <tuple>

#include "port/Clock.h"

namespace {

std::atomic<int> g_nTickCalls{0};
uint32_t FakeTick() {
  ++g_nTickCalls;
  return 0xFFFFFFF0u;  // just before the wrap, far from any real count
}

std::atomic<int> g_nCalendarCalls{0};
port::CalendarTime g_today{};
port::CalendarTime FakeCalendar() {
  ++g_nCalendarCalls;
  return g_today;
}

auto Fields(const port::CalendarTime& t) {
  return std::make_tuple(t.nYear, t.nMonth, t.nDay, t.nDayOfWeek, t.nHour, t.nMinute, t.nSecond);
}

// Each test leaves the system sources in place, whatever it asserts.
class ClockSeams : public ::testing::Test {
 protected:
  void TearDown() override {
    port::SetTickSource(nullptr);
    port::SetCalendarSource(nullptr);
  }
};

TEST_F(ClockSeams, AReplacedTickCountIsReportedUntilRestored) {
  port::SetTickSource(FakeTick);
  EXPECT_EQ(port::GetTickCount(), 0xFFFFFFF0u);
  port::SetTickSource(nullptr);
  const int calls = g_nTickCalls.load();
  port::GetTickCount();
  EXPECT_EQ(g_nTickCalls.load(), calls) << "the system source is back";
}

TEST_F(ClockSeams, TheDateDaysAgoCountsFromAReplacedToday) {
  struct Case {
    port::CalendarTime today;
    int days;
    int year, month, day;
  };
  const Case cases[] = {
      {{2024, 3, 1, 5, 23, 59, 58}, 1, 2024, 2, 29},  // into a leap day
      {{2023, 3, 1, 3, 0, 0, 1}, 1, 2023, 2, 28},
      {{2024, 1, 1, 1, 12, 30, 0}, 1, 2023, 12, 31},  // into the year before
      {{2024, 3, 5, 2, 8, 0, 0}, 30, 2024, 2, 4},
      {{2024, 3, 5, 2, 8, 0, 0}, 0, 2024, 3, 5},
  };
  port::SetCalendarSource(FakeCalendar);
  for (const Case& c : cases) {
    g_today = c.today;
    SCOPED_TRACE(::testing::Message() << c.today.nYear << "-" << c.today.nMonth << "-" << c.today.nDay << " minus "
                                      << c.days);
    EXPECT_EQ(Fields(port::GetLocalCalendarTime()), Fields(c.today));
    const port::CalendarTime past = port::GetLocalDateDaysAgo(c.days);
    EXPECT_EQ(std::make_tuple(past.nYear, past.nMonth, past.nDay), std::make_tuple(c.year, c.month, c.day));
    EXPECT_EQ(std::make_tuple(past.nHour, past.nMinute, past.nSecond), std::make_tuple(0, 0, 0));
  }
  port::SetCalendarSource(nullptr);
  const int calls = g_nCalendarCalls.load();
  port::GetLocalCalendarTime();
  port::GetLocalDateDaysAgo(1);
  EXPECT_EQ(g_nCalendarCalls.load(), calls) << "the system source is back";
}

}  // namespace
