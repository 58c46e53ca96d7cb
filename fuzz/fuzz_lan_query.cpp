// Feeds arbitrary datagrams to the LAN query handler over a snapshot holding
// long texts and many players and rules: the request parser must stay within
// the bytes, and every answer within the size its request allows and its own header.
#include <cstring>
#include "LANQuery.h"

using namespace Tavrin3D;

namespace
{
	class CFuzzSocket : public CNetSocket
	{
	public:
		CFuzzSocket(const uint8_t* pData, size_t size) : m_pData(pData), m_Size(size) {}

		const uint8* GetData(size_t& length) override
		{
			length = m_Size;
			return m_pData;
		}

		bool Send(Packet* pPacket) override
		{
			const uint8* pAnswer = pPacket->GetData();
			size_t length = pPacket->GetLength();
			// Never more than the request's size allows.
			if (length < 8 || length > CFGPResponse::GetLimit(m_Size))
				__builtin_trap();
			if (pAnswer[0] != 0xFF || pAnswer[1] != 0xFF || memcmp(pAnswer + 2, "FGP", 4) != 0 || pAnswer[6] != 1)
				__builtin_trap();
			if (pAnswer[7] != 128 && pAnswer[7] != 129)
				__builtin_trap();
			m_iAnswers++;
			return true;
		}

		const uint8_t* m_pData;
		size_t m_Size;
		int m_iAnswers = 0;
	};

	CFerrowGameProtocolHandler* MakeHandler()
	{
		CFerrowGameProtocolHandler* pHandler = new CFerrowGameProtocolHandler();
		tQuerySnapshot& s = pHandler->GetSnapshot();
		TString strLong(300, 'x');
		s.m_ProductName.Set("Zelvo", 5);
		s.m_ServerName.Set(strLong);
		s.m_GameMode.Set("mode", 4);
		s.m_MapName.Set(strLong);
		s.m_uiPlayerCount = tQuerySnapshot::MAX_PLAYERS;
		for (size_t i = 0; i < tQuerySnapshot::MAX_PLAYERS; i++)
		{
			s.m_Players[i].m_ucSlot = (uint8_t)i;
			s.m_Players[i].m_Name.Set(strLong.data(), i);
		}
		s.m_uiRuleCount = tQuerySnapshot::MAX_RULES;
		for (size_t i = 0; i < tQuerySnapshot::MAX_RULES; i++)
		{
			s.m_Rules[i].m_Name.Set(strLong.data(), i % 40);
			s.m_Rules[i].m_Value.Set(strLong);
		}
		return pHandler;
	}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t size)
{
	static CFerrowGameProtocolHandler* s_pHandler = MakeHandler();
	// Each input in a window of its own, so the rate limits never hide an answer.
	static uint64_t s_uiNow = 0;
	s_uiNow += CLANQueryLimiter::WINDOW_MS;
	CFuzzSocket socket(pData, size);
	bool bConsumed = s_pHandler->ReceiveDatagram(&socket, 1, s_uiNow);
	bool bOurs = size >= 2 && pData[0] == 0xFF && pData[1] == 0xFF;
	if (bConsumed != bOurs || (socket.m_iAnswers != 0 && !bOurs))
		__builtin_trap();
	return 0;
}
