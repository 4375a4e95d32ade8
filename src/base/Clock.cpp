/*
 * Keeps time as a count of days from local midnight of 1899-12-30, with the time of day as the
 * fraction, and converts it to and from local QDateTime. Now and SteadyNs read the system clocks
 * unless a replacement function was installed with SetClock or SetSteadyClock; installing an empty
 * function restores the system clock. The replacements are process-wide function-local statics.
 */
#include "base/Clock.h"

#include <chrono>
#include <cmath>

namespace orvex {

namespace {
const QDateTime& epoch()
{
    static const QDateTime e(QDate(1899, 12, 30), QTime(0, 0), Qt::LocalTime);
    return e;
}
std::function<double()>& source()
{
    static std::function<double()> s;
    return s;
}
}  // namespace

double ToDays(const QDateTime& t)
{
    const QDateTime local = t.toLocalTime();
    // Whole days are counted between dates and the fraction comes from milliseconds since local
    // midnight. For example, 1900-01-01 12:00 gives 2 + 0.5 = 2.5.
    const qint64 days = epoch().date().daysTo(local.date());
    const double frac = local.time().msecsSinceStartOfDay() / 86400000.0;
    return static_cast<double>(days) + frac;
}

QDateTime FromDays(double days)
{
    // Flooring keeps the fraction non-negative. For example, -0.25 gives day -1 (1899-12-29) plus
    // 0.75 of a day, that is 18:00.
    const double whole = std::floor(days);
    const qint64 ms = std::llround((days - whole) * 86400000.0);
    return QDateTime(epoch().date().addDays(static_cast<qint64>(whole)), QTime(0, 0), Qt::LocalTime).addMSecs(ms);
}

namespace {
// The system clock in days, without a time-zone lookup per call: the offset from UTC only
// changes on whole hours, so it is looked up again at each new minute.
double systemNow()
{
    static qint64 offsetMs = 0;
    static qint64 minuteStart = -1;
    const qint64 ms = QDateTime::currentMSecsSinceEpoch();
    const qint64 minute = ms - ms % 60000;
    if (minute != minuteStart) {
        minuteStart = minute;
        // The zone offset is refreshed on the first call in each new minute.
        offsetMs = qint64(QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime).offsetFromUtc()) * 1000;
    }
    constexpr double UnixEpochInDays = 25569.0;  // 1970-01-01 counted from 1899-12-30
    // For example, ms = 0 at an offset of +1 hour gives 3600000 / 86400000 ≈ 0.0417, plus 25569.
    return double(ms + offsetMs) / 86400000.0 + UnixEpochInDays;
}
}  // namespace

double Now()
{
    if (source())
        return source()();
    return systemNow();
}

void SetClock(std::function<double()> s) { source() = std::move(s); }

namespace {
std::function<int64_t()>& steadySource()
{
    static std::function<int64_t()> s;
    return s;
}
}  // namespace

int64_t SteadyNs()
{
    if (steadySource())
        return steadySource()();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void SetSteadyClock(std::function<int64_t()> s) { steadySource() = std::move(s); }

}  // namespace orvex
