// Anticheat file checks: the list of hashed files, the request a joining
// client receives and the check of its answer.
#include "Anticheat.h"
#include "Engine/TavrinContext.h"
#include "Engine/TavrinFileSystem.h"
#include "Engine/TavrinHash.h"
#include "Engine/TavrinReference.h"
#include "Engine/TavrinStream.h"
#include "GTAServer.h"

using namespace Tavrin3D;

// A null path reads as empty, and only the source must be non-empty, since the source names the
// file that is read and hashed.
bool CAnticheat::AddFile(CVirtualFileMgr* pFileSystem, const char* szGamePath, const char* szSource)
{
	if (!szGamePath)
		szGamePath = "";
	if (!szSource)
		szSource = "";
	Context::Log("Adding anticheat file %s. Game path: %s", szSource, szGamePath);
	if (!szSource[0])
	{
		Context::LogWarn("An anticheat file path is blank.");
		return false;
	}
	// Without a file system the stream stays empty, and the file is refused as unreadable.
	Strong<Stream> pStream;
	if (pFileSystem)
		pStream = Strong<Stream>::Adopt(pFileSystem->Open(szSource, false));
	if (!pStream)
	{
		Context::LogWarn("Failed to read anticheat file %s.", szSource);
		return false;
	}

	CMD5Hash hash;
	uint8 rgucBuffer[READ_SIZE];
	size_t count;
	// The file is read in READ_SIZE chunks until Read gives 0, so a file of any size is hashed
	// without holding all of it; an empty file still gives a digest.
	while ((count = pStream->Read(rgucBuffer, sizeof(rgucBuffer))) > 0)
		hash.AddBytes(rgucBuffer, count);
	uint8 rgucDigest[CMD5Hash::DIGEST_SIZE];
	hash.Final(rgucDigest);

	tAnticheatFile file;
	file.m_strGamePath = szGamePath;
	file.m_strSource = szSource;
	// The 16-byte digest is packed as four little-endian words, the form CheckAnswer compares:
	// bytes 01 02 03 04 make the word 0x04030201.
	for (size_t i = 0; i < 4; i++)
	{
		const uint8* p = &rgucDigest[i * 4];
		file.m_rguiDigest[i] = (uint32)p[0] | ((uint32)p[1] << 8) | ((uint32)p[2] << 16) | ((uint32)p[3] << 24);
	}
	// Files keep the order they were added in, and both the request and the answer follow that
	// order.
	m_Files.push_back(file);
	return true;
}

bool CAnticheat::WriteRequest(Stream* pStream) const
{
	CBinaryWriter writer(pStream);
	// The request holds the file count and then each game path in order; the expected digests are
	// never sent.
	if (!writer.WriteUInt32((uint32)m_Files.size()))
		return false;
	for (const tAnticheatFile& file : m_Files)
	{
		if (!writer.WriteString(file.m_strGamePath))
			return false;
	}
	return true;
}

CAnticheat::eCheckResult CAnticheat::CheckAnswer(Stream* pStream, size_t& failed) const
{
	// failed stays 0 unless a digest fails; it then holds the index of the first file whose digest
	// is short or different.
	failed = 0;
	CBinaryReader reader(pStream);
	uint32 uiCount = 0;
	// A missing count, or one that differs from the list, fails before any digest is read.
	if (!reader.ReadUInt32(&uiCount) || uiCount != m_Files.size())
		return CHECK_BAD_COUNT;
	for (size_t i = 0; i < m_Files.size(); i++)
	{
		// An answer that ends early fails at the first digest it lacks.
		uint32 rguiDigest[4];
		if (!reader.ReadUInt32(rguiDigest, 4))
		{
			failed = i;
			return CHECK_BAD_DIGEST;
		}
		// A mismatch in any of the four words stops the check at that file: with three files and
		// the second wrong, failed is 1 and the third digest is never read.
		for (size_t j = 0; j < 4; j++)
		{
			if (rguiDigest[j] != m_Files[i].m_rguiDigest[j])
			{
				failed = i;
				return CHECK_BAD_DIGEST;
			}
		}
	}
	return CHECK_PASSED;
}

// ---- The game server's side

bool CGTAServer::AddFileToAnticheat(const char* szGamePath, const char* szSource)
{
	// Without a context there is no file system, so AddFile refuses the file.
	return m_Anticheat.AddFile(m_pContext ? m_pContext->GetFileSystem() : nullptr, szGamePath, szSource);
}

void CGTAServer::OnPlayerJoin(CNetMachine* pClient)
{
	CBaseServer::OnPlayerJoin(pClient);
	// The console client gets no request; every other joiner gets the list, even an empty one with
	// a count of 0.
	if (!pClient || pClient->IsConsole())
		return;
	Strong<Packet> pPacket = Strong<Packet>::Adopt(new Packet(ToClient::PACKET_ANTICHEAT));
	if (m_Anticheat.WriteRequest(pPacket))
		pClient->SendPacket(pPacket, PACKET_PRIORITY_LOW, PACKET_FLAG_RELIABLE, 0);
}

void CGTAServer::CheckAnticheatAnswer(CGTAClient* pClient, Stream* pStream)
{
	// Once a client has passed, later answers are ignored.
	if (!pClient || pClient->IsAnticheatPassed())
		return;
	char szAddress[128];
	// A peer whose address cannot be written as text is disconnected before its answer is read.
	if (!GetPeerAddressText(pClient->GetPeer(), szAddress, sizeof(szAddress)))
	{
		DisconnectPeer(pClient->GetPeer(), DISCONNECT_BAD_ADDRESS);
		return;
	}
	size_t failed = 0;
	switch (m_Anticheat.CheckAnswer(pStream, failed))
	{
	case CAnticheat::CHECK_PASSED:
		pClient->SetAnticheatPassed(true);
		break;
	case CAnticheat::CHECK_BAD_COUNT:
		Context::LogWarn("CONNECT: %s revoked connection [CRC CHECK FAILED]", szAddress);
		DisconnectPeer(pClient->GetPeer(), DISCONNECT_CRC_CHECK_FAILED);
		break;
	case CAnticheat::CHECK_BAD_DIGEST:
		Context::LogWarn("CONNECT: %s revoked connection [CRC CHECK FAILED - %s]", szAddress,
			m_Anticheat.GetFile(failed).m_strGamePath.c_str());
		DisconnectPeer(pClient->GetPeer(), DISCONNECT_CRC_CHECK_FAILED);
		break;
	}
}
