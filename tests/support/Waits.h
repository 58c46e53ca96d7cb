#pragma once
// Waiting for what happens eventually: bounded by time, not by a count of
// polls, so a test on a loaded machine gets as long as on an idle one.
#include <chrono>

namespace TestSupport
{
	// Runs the step until the condition holds or the time is up; whether it holds.
	template<class Done, class Step>
	bool WaitUntil(Done fnDone, Step fnStep, double timeoutSeconds = 10.0)
	{
		auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
		while (!fnDone())
		{
			if (std::chrono::steady_clock::now() >= deadline)
				return fnDone();
			fnStep();
		}
		return true;
	}
}
