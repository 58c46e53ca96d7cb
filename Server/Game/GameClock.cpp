// The game clock's arithmetic.
#include "GameClock.h"
#include <cmath>
#include "Engine/TavrinDebug.h"

namespace
{
	// 60 times 24, which is 1440 minutes in a day.
	const double MINUTES_PER_DAY = (double)(CGameClock::MINUTES_PER_HOUR * CGameClock::HOURS_PER_DAY);
	// 2^32, one past the largest uint32 day count.
	const double DAY_COUNT_RANGE = 4294967296.0;
}

CGameClock::CGameClock()
	: m_uiDay(0), m_ucHour(0), m_ucMinute(0), m_dMinuteFraction(0.0), m_dMinuteDuration(DEFAULT_MINUTE_DURATION)
{
}

void CGameClock::Process(double fDeltaTime)
{
	TASSERT(fDeltaTime >= 0.0);
	// NaN fails the >= test and is dropped, as is infinity, even where the assertion is compiled
	// out.
	if (!(fDeltaTime >= 0.0) || !std::isfinite(fDeltaTime))
		return;
	// With the default of 1 second per minute, a 0.25-second step adds 250 thousandths. Going from
	// 950 to 1200, one whole minute carries over and 200 thousandths remain.
	m_dMinuteFraction += fDeltaTime / m_dMinuteDuration * FRACTION_UNITS;
	double dWhole = std::floor(m_dMinuteFraction / FRACTION_UNITS);
	m_dMinuteFraction = std::fmod(m_dMinuteFraction, (double)FRACTION_UNITS);
	if (dWhole > 0.0)
		AddMinutes(dWhole);
}

void CGameClock::AddMinutes(double dMinutes)
{
	// Floor division lets negative totals borrow from the day. At 00:10, adding -20 gives days -1
	// and a rest of 1430, which is 23:50 on the day before.
	double dTotal = (double)m_ucHour * MINUTES_PER_HOUR + (double)m_ucMinute + dMinutes;
	double dDays = std::floor(dTotal / MINUTES_PER_DAY);
	double dRest = dTotal - dDays * MINUTES_PER_DAY;
	// Far beyond the precision of a double the rest may round out of the day.
	if (!(dRest >= 0.0 && dRest < MINUTES_PER_DAY))
		dRest = 0.0;
	int iRest = (int)dRest;
	m_ucHour = (uint8_t)(iRest / MINUTES_PER_HOUR);
	m_ucMinute = (uint8_t)(iRest % MINUTES_PER_HOUR);
	// Negative day counts wrap modulo 2^32, so -1 adds 4294967295, which the uint32 addition turns
	// into subtracting one day.
	double dWrapped = std::fmod(dDays, DAY_COUNT_RANGE);
	if (dWrapped < 0.0)
		dWrapped += DAY_COUNT_RANGE;
	if (!(dWrapped >= 0.0 && dWrapped < DAY_COUNT_RANGE))
		dWrapped = 0.0;
	m_uiDay += (uint32_t)dWrapped;
}

void CGameClock::SetHour(int64_t iHour)
{
	// The minute stays; only the hours are replaced.
	m_ucHour = 0;
	AddMinutes((double)iHour * MINUTES_PER_HOUR);
}

void CGameClock::SetMinute(int64_t iMinute)
{
	m_ucMinute = 0;
	AddMinutes((double)iMinute);
}

bool CGameClock::SetSecond(double dSecond)
{
	if (!std::isfinite(dSecond))
		return false;
	// 30.5 seconds becomes 508 thousandths, the truncation of 508.33. 90 seconds becomes 1500,
	// which carries one minute and leaves 500.
	double dThousandths = std::trunc(dSecond / 60.0 * FRACTION_UNITS);
	if (!std::isfinite(dThousandths))
		return false;
	double dMinutes = std::floor(dThousandths / FRACTION_UNITS);
	double dFraction = dThousandths - dMinutes * FRACTION_UNITS;
	if (!(dFraction >= 0.0 && dFraction < FRACTION_UNITS))
		dFraction = 0.0;
	m_dMinuteFraction = dFraction;
	AddMinutes(dMinutes);
	return true;
}

double CGameClock::GetSecond() const
{
	// The fraction is floored to whole thousandths, so 508.9 gives 30.48 seconds.
	return std::floor(m_dMinuteFraction) * 60.0 / FRACTION_UNITS;
}

bool CGameClock::SetMinuteDuration(double dDuration)
{
	if (!(dDuration >= MIN_MINUTE_DURATION && dDuration <= MAX_MINUTE_DURATION))
		return false;
	m_dMinuteDuration = dDuration;
	return true;
}
