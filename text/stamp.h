// The time stamp of every line the programs write: "Www Mmm dd hh:mm:ss yyyy", the day
// of the month padded with a blank, as on the OS/2 console.
#pragma once

#include <cstdio>
#include <ctime>

// The stamp is this many characters, without its NUL.
constexpr int kStampLength = 24;
// The names of the days (Sunday first) and months, three letters each.
constexpr char kStampDays[] = "SunMonTueWedThuFriSat";
constexpr char kStampMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";

// Writes the stamp of a date (weekday 0 = Sunday, month 1 to 12) into stamp.
inline void FormatStamp(int weekday, int month, int day, int hours, int minutes, int seconds,
                        int year, char stamp[kStampLength + 1]) {
  weekday = ((weekday % 7) + 7) % 7;
  month = ((month + 11) % 12 + 12) % 12;
  // A year past 9999 would not fit the stamp's four places; the clock never says so.
  if (year < 0 || year > 9999) year = 0;
  auto two = [](int value) { return static_cast<unsigned>(value < 0 ? 0 : value % 100); };
  std::snprintf(stamp, kStampLength + 1, "%.3s %.3s%3u %.2u:%.2u:%.2u %.4u",
                kStampDays + 3 * weekday, kStampMonths + 3 * month, two(day), two(hours),
                two(minutes), two(seconds), static_cast<unsigned>(year));
}

// The stamp of the local time now.
inline void FormatStampNow(char stamp[kStampLength + 1]) {
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  FormatStamp(local.tm_wday, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
              local.tm_sec, local.tm_year + 1900, stamp);
}
