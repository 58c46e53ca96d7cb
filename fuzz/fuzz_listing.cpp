// Feeds arbitrary messages to the server-listing announcer as its websocket
// connection hands them on: a LEB128 message id and its body. The input is
// cut into messages, each a one-byte length and that many bytes.
#include <vector>
#include "Engine/TavrinContext.h"
#include "Network/WebPeer.h"
#include "FuzzSupport.h"
#include "ServerListing.h"

using namespace Tavrin3D;

namespace
{
	class CFuzzPeer : public CWebPeer
	{
	public:
		CFuzzPeer() { m_strAddress = "127.0.0.1"; }
		bool SendMessage(const void*, size_t) override { return true; }
		size_t GetQueued() const override { return 0; }
		void CloseWhenSent() override {}
	};
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	FuzzSupport::QuietStandardOutput();
	new Context();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t size)
{
	static CMasterlistAnnouncer* s_pAnnouncer = new CMasterlistAnnouncer(nullptr, Context::Get());
	static CFuzzPeer s_Peer;
	size_t offset = 0;
	std::vector<uint8_t> message;
	while (offset < size)
	{
		size_t length = pData[offset++];
		if (length > size - offset)
			length = size - offset;
		// A buffer of its own, exactly as long as the message.
		message.assign(pData + offset, pData + offset + length);
		s_pAnnouncer->ProcessMessage(&s_Peer, message.data(), message.size());
		offset += length;
	}
	return 0;
}
