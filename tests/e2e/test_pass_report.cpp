// The pass report of the real server: with TAVRIN_PASS_REPORT set it logs how
// many passes ran, their CPU and the replication step's, script step's and
// flush's times; a value that is no number of seconds turns it off with a warning.
#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include "TestSupport.h"

using namespace TestSupport;

namespace
{
	struct tReportLine
	{
		unsigned long m_ulPasses = 0;
		double m_fSeconds = 0, m_fCpuPerPass = 0, m_fShare = 0, m_fMean = 0, m_fP99 = 0, m_fScript = 0, m_fFlush = 0, m_fLongest = 0;
	};

	// The first report line in the output; false when there is none whole.
	bool FindLine(const std::string& output, tReportLine& line)
	{
		size_t at = output.find("Passes: ");
		if (at == std::string::npos || output.find('\n', at) == std::string::npos)
			return false;
		return sscanf(output.c_str() + at, "Passes: %lu in %lf s, CPU %lf ms per pass (%lf%% of a core), replication step %lf ms mean, "
			"%lf ms p99, script step %lf ms mean, flush %lf ms mean, longest pass %lf ms", &line.m_ulPasses, &line.m_fSeconds,
			&line.m_fCpuPerPass, &line.m_fShare, &line.m_fMean, &line.m_fP99, &line.m_fScript, &line.m_fFlush, &line.m_fLongest) == 9;
	}

	// Starts a server with the variable set to the value, for a world of a few vehicles.
	bool StartWithReport(CChildProcess& process, CTempDir& dir, const char* szValue)
	{
		dir.WriteFile("server.xml", "<server><logpath>.</logpath><game>gta:sa</game><resources>"
			"<resource src=\"world\"/></resources></server>");
		WriteScriptResource(dir, "world", "server.lua", "lua",
			"for i = 1, 50 do gta.createVehicle(411, Vec3(i * 5, 0, 0)) end\n");
		setenv("TAVRIN_PASS_REPORT", szValue, 1);
		bool bStarted = StartServerIn(process, dir, PickFreePort(PORT_UDP));
		unsetenv("TAVRIN_PASS_REPORT");
		return bStarted;
	}
}

TEST(PassReport, TheServerReportsItsPasses)
{
	CTempDir dir;
	CChildProcess process;
	ASSERT_TRUE(StartWithReport(process, dir, "0.3")) << process.GetStdout();
	ASSERT_TRUE(process.WaitForOutput("replication step", 30.0)) << process.GetStdout();
	ASSERT_TRUE(process.WaitForOutput("flush", 10.0)) << process.GetStdout();

	tReportLine line;
	ASSERT_TRUE(FindLine(process.GetStdout(), line)) << process.GetStdout();
	// An idle server still runs its passes, each with a replication step.
	EXPECT_GT(line.m_ulPasses, 0u);
	EXPECT_GE(line.m_fSeconds, 0.3);
	EXPECT_GE(line.m_fCpuPerPass, 0.0);
	EXPECT_GE(line.m_fMean, 0.0);
	EXPECT_GE(line.m_fP99, 0.0);
	EXPECT_GE(line.m_fScript, 0.0);
	EXPECT_GE(line.m_fFlush, 0.0);
	// Every pass takes some time, and the longest at least its own steps.
	EXPECT_GT(line.m_fLongest, 0.0);

	ASSERT_TRUE(process.WriteInput("quit\n"));
	tRunResult result = process.Wait(30.0);
	EXPECT_EQ(0, result.m_iExitCode) << result.m_strStdout << result.m_strStderr;
}

TEST(PassReport, AValueThatIsNoNumberOfSecondsTurnsItOff)
{
	for (const char* szValue : { "soon", "0", "-1", "2x" })
	{
		CTempDir dir;
		CChildProcess process;
		ASSERT_TRUE(StartWithReport(process, dir, szValue)) << szValue << "\n" << process.GetStdout();
		EXPECT_TRUE(Contains(process.GetStdout(), std::string("TAVRIN_PASS_REPORT must be a number of seconds above 0, not '") +
			szValue + "'; no pass report")) << process.GetStdout();
		ASSERT_TRUE(process.WriteInput("quit\n"));
		tRunResult result = process.Wait(30.0);
		EXPECT_EQ(0, result.m_iExitCode) << szValue;
		EXPECT_FALSE(Contains(result.m_strStdout, "Passes: ")) << szValue << "\n" << result.m_strStdout;
	}
}
