// How the log hands its lines to the file: one write a line, the UTF-8 mark
// whenever the file is empty, a line end before the next line when a write
// left the file inside a line, and a word on the console when writing starts
// failing and when it works again.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdint>
#include <string>
#include "Engine/TavrinContext.h"
#include "Engine/TavrinStream.h"

using namespace Tavrin3D;

namespace
{
	const std::string MARK = "\xEF\xBB\xBF";

	// A file stand-in that counts the writes it is given, can be emptied (log
	// rotation) and can refuse writes (a full disk).
	class CRecordingStream : public CUnlimitedStream
	{
	public:
		size_t Write(const void* pBuffer, size_t count) override
		{
			m_Writes++;
			if (m_bRefusing)
				return 0;
			// A full file takes what it has room for.
			size_t taken = CUnlimitedStream::Write(pBuffer, std::min(count, m_Room));
			m_Room -= taken;
			return taken;
		}

		std::string Text() const { return std::string((const char*)GetData(), m_Length); }
		// Truncation in place, as log rotation's copytruncate does it.
		void Empty()
		{
			m_Length = 0;
			m_Position = 0;
		}

		size_t m_Writes = 0;
		bool m_bRefusing = false;
		size_t m_Room = SIZE_MAX;
	};

	class LogWrites : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			m_pContext.reset(new Context());
			m_pStream = Strong<CRecordingStream>::Adopt(new CRecordingStream());
			m_pContext->GetLog().SetTimestampFormat("");
			ASSERT_TRUE(m_pContext->GetLog().Open(m_pStream, "logs/ServerLog.log"));
		}

		void TearDown() override
		{
			m_pContext.reset();
		}

		template<class F>
		static std::string ConsoleOf(F run)
		{
			::testing::internal::CaptureStdout();
			run();
			return ::testing::internal::GetCapturedStdout();
		}

		std::unique_ptr<Context> m_pContext;
		Strong<CRecordingStream> m_pStream;
	};
}

// Each line reaches the file in one write, however long it is, so that a
// second writer of the file never lands inside it.
TEST_F(LogWrites, EachLineIsOneWrite)
{
	std::string text(4000, 'x');
	size_t before = m_pStream->m_Writes;
	ConsoleOf([&] {
		Context::Log("%s", text.c_str());
		Context::Log("short");
	});
	EXPECT_EQ(before + 2, m_pStream->m_Writes);
	std::string log = m_pStream->Text();
	EXPECT_NE(std::string::npos, log.find("[INFO]    " + text + "\r\n[INFO]    short\r\n"));
}

// A file emptied by log rotation starts with the mark again.
TEST_F(LogWrites, AnEmptiedFileStartsWithTheMarkAgain)
{
	EXPECT_EQ(0u, m_pStream->Text().find(MARK));
	m_pStream->Empty();
	ConsoleOf([] { Context::Log("after rotation"); });
	EXPECT_EQ(MARK + "[INFO]    after rotation\r\n", m_pStream->Text());
	ConsoleOf([] { Context::Log("next"); });
	EXPECT_EQ(MARK + "[INFO]    after rotation\r\n[INFO]    next\r\n", m_pStream->Text());
}

// While writes fail the console says so once; when they work again it says
// so once more, with the count of lines the file misses, and the file gets
// that line too. Every line still reaches the console.
TEST_F(LogWrites, FailingWritesAreToldOnceAndTheirEndOnce)
{
	m_pStream->m_bRefusing = true;
	std::string failing = ConsoleOf([] {
		Context::Log("one");
		Context::LogWarn("two");
		Context::LogError("three");
	});
	EXPECT_EQ("Cannot write to the log file logs/ServerLog.log (the write fell short): log lines reach only the console "
		"until it works again\none\ntwo\nthree\n", failing);

	m_pStream->m_bRefusing = false;
	std::string working = ConsoleOf([] {
		Context::Log("four");
		Context::Log("five");
	});
	EXPECT_EQ("Writing to the log file logs/ServerLog.log works again; 3 lines are missing from it\nfour\nfive\n", working);
	std::string log = m_pStream->Text();
	EXPECT_EQ(std::string::npos, log.find("one"));
	EXPECT_NE(std::string::npos, log.find("[INFO]    four\r\n[WARN]    Writing to the log file logs/ServerLog.log works "
		"again; 3 lines are missing from it\r\n[INFO]    five\r\n")) << log;

	// A second spell of failures is told again.
	m_pStream->m_bRefusing = true;
	std::string again = ConsoleOf([] {
		Context::Log("six");
		Context::Log("seven");
	});
	EXPECT_EQ(0u, again.find("Cannot write to the log file logs/ServerLog.log"));
	EXPECT_EQ(std::string::npos, again.find("Cannot write", 1));
}

// A line the file took only part of (a full disk, and the file could not give
// the piece back) is ended before the next line, so that no line is glued to
// it; it counts among the lines the file misses.
TEST_F(LogWrites, ALineCutShortIsEndedBeforeTheNextOne)
{
	size_t before = m_pStream->Text().size();
	m_pStream->m_Room = 5;
	ConsoleOf([] {
		Context::Log("cut short");
		Context::Log("refused whole");
	});
	m_pStream->m_Room = SIZE_MAX;
	std::string working = ConsoleOf([] { Context::Log("after"); });
	EXPECT_EQ("Writing to the log file logs/ServerLog.log works again; 2 lines are missing from it\nafter\n", working);
	EXPECT_EQ("[INFO\r\n[INFO]    after\r\n[WARN]    Writing to the log file logs/ServerLog.log works again; 2 lines are "
		"missing from it\r\n", m_pStream->Text().substr(before));
	// The line end went once: the next line follows as usual.
	ConsoleOf([] { Context::Log("next"); });
	EXPECT_EQ("[INFO]    next\r\n", m_pStream->Text().substr(m_pStream->Text().size() - 16));
}
