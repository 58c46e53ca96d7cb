#pragma once
// The game clock: day, hour, minute and the part of the current minute, run at
// a number of real seconds per game minute.
#include <cstdint>

class CGameClock
{
public:
	enum { FRACTION_UNITS = 1000, MINUTES_PER_HOUR = 60, HOURS_PER_DAY = 24 };
	static constexpr double DEFAULT_MINUTE_DURATION = 1.0;

	CGameClock();

	// Advances the clock by fDeltaTime real seconds. A negative (or NaN) time
	// is reported as an assertion and leaves the clock as it is.
	void Process(double fDeltaTime);

	// Set the hour, the minute or the seconds of the current minute. Values
	// out of their range carry into the larger units with floor division, so
	// negative values wind the clock back (hour -1 is 23 on the day before).
	void SetHour(int64_t iHour);
	void SetMinute(int64_t iMinute);
	// The seconds become whole thousandths of a minute; false (nothing
	// changed) for a value that is not a finite number.
	bool SetSecond(double dSecond);
	// Seconds into the current minute, from the whole thousandths.
	double GetSecond() const;

	uint32_t GetDay() const { return m_uiDay; }
	void SetDay(uint32_t uiDay) { m_uiDay = uiDay; }
	uint8_t GetHour() const { return m_ucHour; }
	uint8_t GetMinute() const { return m_ucMinute; }
	// Thousandths of the current minute, 0 to below 1000.
	double GetMinuteFraction() const { return m_dMinuteFraction; }

	// Real seconds per game minute.
	double GetMinuteDuration() const { return m_dMinuteDuration; }
	// False (nothing changed) unless the duration is a finite number from
	// MIN_MINUTE_DURATION to MAX_MINUTE_DURATION: a zero or tiny duration would
	// make the clock divide by zero or jump by more minutes than it can count,
	// and clients get the duration as 32-bit milliseconds.
	bool SetMinuteDuration(double dDuration);
	static constexpr double MIN_MINUTE_DURATION = 0.001;
	static constexpr double MAX_MINUTE_DURATION = 4294967.0;

private:
	// Adds a whole number of minutes (any sign) to the clock, carrying into
	// the hour and the day; the day count wraps as the 32-bit number it is.
	void AddMinutes(double dMinutes);

	uint32_t m_uiDay;
	uint8_t m_ucHour;
	uint8_t m_ucMinute;
	double m_dMinuteFraction;
	double m_dMinuteDuration;
};
