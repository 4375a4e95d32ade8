// Date-times as days since 1899-12-30 in local time, the fraction being the time of day.
// One program-wide clock that tests can replace.
#pragma once

#include <QDateTime>
#include <cmath>
#include <cstdint>
#include <functional>

namespace orvex {

constexpr double OneMsInDays = 1.157407e-8;
constexpr double OneSecondInDays = 1.157407e-05;

// Whole milliseconds between two date-times, so that an age of exactly a lifetime compares
// as exactly that lifetime whatever the rounding of the day fractions.
inline long long AgeMs(double now, double then) { return std::llround((now - then) * 86400000.0); }

// Converts a local date-time to days since 1899-12-30.
double ToDays(const QDateTime& t);
// Converts days since 1899-12-30 back to a local date-time.
QDateTime FromDays(double days);

// The current date-time in days. Tests install their own source with SetClock.
double Now();
void SetClock(std::function<double()> source);  // an empty function restores the system clock

// Nanoseconds of a monotonic clock, for durations: unlike the date-time above it never
// jumps when the system time is set or summer time begins. Tests install their own.
int64_t SteadyNs();
void SetSteadyClock(std::function<int64_t()> source);  // empty: the system's monotonic clock

// The monotonic clock in days, for the limits that count in days (a throttle, a log line a
// minute): a wall clock set back must not make them wait, set forward not let them lapse.
inline double SteadyDays() { return static_cast<double>(SteadyNs()) / 86400e9; }

}  // namespace orvex
