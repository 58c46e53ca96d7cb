#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include "Engine/TavrinContext.h"
#include "Engine/TavrinTime.h"
#include "Address.h"
#include "Network/HttpListener.h"

namespace Tavrin3D
{
	using namespace WebSocketFrames;

	namespace
	{
		// Bytes read from one connection in one pass.
		const size_t READ_CHUNK = 16384;
		// Bytes of a body read from its stream at a time (at most).
		const size_t BODY_CHUNK = 65536;
		// Sent bytes at the front of the output that are let go (moving the
		// rest) once they are this many and half of it.
		const size_t COMPACT_AT = 65536;
		// Connections taken from the backlog in one pass.
		const int ACCEPTS_PER_PASS = 128;
		// Time a closing connection gets to take what is left and to go.
		const uint32 CLOSE_MS = 5000;
		// Accepting rests this long after the process ran out of descriptors.
		const uint32 ACCEPT_PAUSE_MS = 100;
		// The largest frame header a client sends (with its mask).
		const size_t FRAME_HEADER = 14;
		// Unsent bytes the kernel takes for one connection: enough to keep a
		// fast download going between passes, while a peer that reads nothing
		// pins little memory (in flight, the peer's window bounds the rest).
		const int UNSENT_IN_KERNEL = 128 * 1024;
		// Output the peer has taken nothing of for this long makes a
		// connection idle: a full listener lets it go before busy ones.
		const uint32 IDLE_GIVES_WAY_MS = 1000;
		// The classes of connections a full listener lets go, first to last.
		enum eGivingWay
		{
			GIVE_WAY_CLOSING,
			GIVE_WAY_NO_REQUEST,
			GIVE_WAY_UNTRUSTED,
			GIVE_WAY_IDLE,
		};

		const char* StatusText(int iStatus)
		{
			switch (iStatus)
			{
			case 101: return "Switching Protocols";
			case 200: return "OK";
			case 400: return "Bad Request";
			case 404: return "Not Found";
			case 405: return "Method Not Allowed";
			case 431: return "Request Header Fields Too Large";
			case 500: return "Internal Server Error";
			default: return "Error";
			}
		}

		bool IsTransient(int iError)
		{
			return iError == EAGAIN || iError == EWOULDBLOCK || iError == EINTR;
		}
	}

	CHttpConnection::CHttpConnection(CHttpListener* pListener, int iSocket, uint32 address, uint64 now)
		: m_pListener(pListener), m_iSocket(iSocket), m_uiAddress(address), m_eState(STATE_HEAD), m_OutOffset(0),
		m_BodyLeft(0), m_BodyOffset(0), m_BodyEnd(0), m_bCloseAfter(false), m_bWriteShut(false), m_bPeerDone(false), m_bUpgraded(false),
		m_bAnswered(false), m_bRequested(false), m_bTrusted(false), m_Opened(now), m_IdleSince(now),
		m_Deadline(now + pListener->GetLimits().m_HeadMs), m_LastProgress(now),
		m_HeadReader(pListener->GetLimits().m_MaxHead), m_Assembler(pListener->GetLimits().m_MaxMessage)
	{
		in_addr peer;
		peer.s_addr = htonl(address);
		char szAddress[INET_ADDRSTRLEN] = "";
		if (inet_ntop(AF_INET, &peer, szAddress, sizeof(szAddress)))
			m_strAddress = szAddress;
	}

	CHttpConnection::~CHttpConnection()
	{
		if (m_iSocket >= 0)
			close(m_iSocket);
	}

	void CHttpConnection::Queue(const void* pData, size_t length)
	{
		if (GetQueued() == 0)
			m_LastProgress = OS::GetMilliseconds();
		const uint8* pBytes = static_cast<const uint8*>(pData);
		m_Out.insert(m_Out.end(), pBytes, pBytes + length);
	}

	void CHttpConnection::QueueFrame(uint8 opcode, const void* pData, size_t length)
	{
		if (GetQueued() == 0)
			m_LastProgress = OS::GetMilliseconds();
		AppendFrame(m_Out, opcode, pData, length);
	}

	void CHttpConnection::RespondHead(int iStatus, const char* szContentType, uint64 length, const char* szExtra, bool bClose)
	{
		// A body after the head is never read: the connection ends with this answer.
		m_bCloseAfter = bClose || m_bPeerDone || !m_Request.KeepsAlive() || m_Request.HasBody();
		if (m_Request.HasBody())
			m_In.clear();
		char szHead[512];
		int iLength = snprintf(szHead, sizeof(szHead), "HTTP/1.1 %d %s\r\n%s%s%sContent-Length: %llu\r\n%s%s\r\n",
			iStatus, StatusText(iStatus), szContentType ? "Content-Type: " : "", szContentType ? szContentType : "",
			szContentType ? "\r\n" : "", (unsigned long long)length, szExtra ? szExtra : "",
			m_bCloseAfter ? "Connection: close\r\n" : (m_Request.m_iMinorVersion == 0 ? "Connection: keep-alive\r\n" : ""));
		Queue(szHead, (size_t)std::min(iLength, (int)sizeof(szHead) - 1));
		m_bAnswered = true;
	}

	void CHttpConnection::Respond(int iStatus, const char* szContentType, Strong<Stream> pBody, uint64 length, bool bClose)
	{
		if (m_eState != STATE_RESPONSE || m_bAnswered)
			return;
		bool bHeadOnly = m_Request.m_strMethod == "HEAD";
		RespondHead(iStatus, szContentType, length, nullptr, bClose);
		if (!bHeadOnly && length > 0 && pBody)
		{
			m_pBody = pBody;
			m_BodyLeft = length;
		}
		Flush(OS::GetMilliseconds());
	}

	void CHttpConnection::RespondStatus(int iStatus, bool bClose)
	{
		if (m_eState != STATE_RESPONSE || m_bAnswered)
			return;
		char szBody[128];
		int iLength = snprintf(szBody, sizeof(szBody), "<html><body><h1>%d %s</h1></body></html>", iStatus, StatusText(iStatus));
		size_t length = (size_t)std::min(iLength, (int)sizeof(szBody) - 1);
		RespondHead(iStatus, "text/html", length, iStatus == 405 ? "Allow: GET, HEAD\r\n" : nullptr, bClose);
		if (m_Request.m_strMethod != "HEAD")
			Queue(szBody, length);
		Flush(OS::GetMilliseconds());
	}

	bool CHttpConnection::AcceptWebSocket(const char* szProtocol)
	{
		if (m_eState != STATE_RESPONSE || m_bAnswered)
			return false;
		const tHttpRequest& request = m_Request;
		const TString* pKey = request.FindHeader("Sec-WebSocket-Key");
		const TString* pVersion = request.FindHeader("Sec-WebSocket-Version");
		bool bValid = request.m_strMethod == "GET" && request.m_iMinorVersion >= 1 && !request.HasBody() &&
			request.HasToken("Upgrade", "websocket") && request.HasToken("Connection", "upgrade") &&
			pKey && IsValidKey(*pKey) && pVersion && *pVersion == "13";
		// A client that names sub-protocols must name this endpoint's; one that
		// names none is given it all the same.
		bool bNamed = request.FindHeader("Sec-WebSocket-Protocol") != nullptr;
		if (bNamed && !(szProtocol && request.HasToken("Sec-WebSocket-Protocol", szProtocol)))
			bValid = false;
		if (!bValid)
		{
			RespondStatus(400, true);
			return false;
		}
		TString strHead = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
			"Sec-WebSocket-Accept: " + AcceptKey(*pKey) + "\r\n";
		if (bNamed)
			strHead += TString("Sec-WebSocket-Protocol: ") + szProtocol + "\r\n";
		strHead += "\r\n";
		Queue(strHead.data(), strHead.size());
		m_bAnswered = true;
		m_bUpgraded = true;
		m_eState = STATE_WEBSOCKET;
		Flush(OS::GetMilliseconds());
		return true;
	}

	bool CHttpConnection::SendMessage(const void* pData, size_t length)
	{
		if (m_eState != STATE_WEBSOCKET)
			return false;
		if (GetQueued() + length + FRAME_HEADER > MAX_QUEUED)
		{
			// The peer does not take what it is sent: rather than keep the rest
			// without limit, the connection ends.
			Drop();
			return false;
		}
		// Written at the end of the listener's pass, with whatever else the
		// pass queued for the peer.
		QueueFrame(OPCODE_BINARY, pData, length);
		return true;
	}

	void CHttpConnection::CloseWhenSent()
	{
		// Only an upgraded connection is known to the handler's owner after
		// its request.
		if (m_eState == STATE_WEBSOCKET)
			CloseWebSocket(CLOSE_NORMAL, OS::GetMilliseconds());
	}

	void CHttpConnection::CloseWebSocket(uint16 code, uint64 now)
	{
		std::vector<uint8> payload = ClosePayload(code);
		QueueFrame(OPCODE_CLOSE, payload.data(), payload.size());
		BeginClose(now);
	}

	void CHttpConnection::BeginClose(uint64 now)
	{
		if (m_eState == STATE_CLOSING || m_eState == STATE_DEAD)
			return;
		m_eState = STATE_CLOSING;
		m_In.clear();
		EndBody();
		m_Deadline = now + CLOSE_MS;
		Flush(now);
	}

	bool CHttpConnection::ReadBody()
	{
		size_t chunk = std::min(BODY_CHUNK, std::max<size_t>(m_pListener->GetLimits().m_WriteBudget, 1));
		// Not a vector: its bytes would be cleared before every read.
		if (!m_pBodyBuffer)
			m_pBodyBuffer.reset(new uint8[chunk]);
		size_t wanted = (size_t)std::min<uint64>(chunk, m_BodyLeft);
		size_t got = m_pBody->Read(m_pBodyBuffer.get(), wanted);
		// A file that shrank under the download cannot keep the length sent.
		if (got == 0)
			return false;
		m_BodyOffset = 0;
		m_BodyEnd = got;
		m_BodyLeft -= got;
		return true;
	}

	void CHttpConnection::EndBody()
	{
		m_pBody = nullptr;
		m_BodyLeft = 0;
		m_pBodyBuffer.reset();
		m_BodyOffset = 0;
		m_BodyEnd = 0;
	}

	bool CHttpConnection::Flush(uint64 now)
	{
		if (m_eState == STATE_DEAD || m_eState == STATE_HEAD)
			return m_eState != STATE_DEAD;
		size_t budget = m_pListener->GetLimits().m_WriteBudget;
		while (budget > 0 && !m_bWriteShut)
		{
			// What is queued goes first (a head before its body).
			bool bQueued = m_OutOffset < m_Out.size();
			if (!bQueued && m_BodyOffset == m_BodyEnd)
			{
				if (!m_pBody || m_BodyLeft == 0)
					break;
				if (!ReadBody())
				{
					Drop();
					return false;
				}
			}
			const uint8* pBytes = bQueued ? m_Out.data() + m_OutOffset : m_pBodyBuffer.get() + m_BodyOffset;
			size_t available = bQueued ? m_Out.size() - m_OutOffset : m_BodyEnd - m_BodyOffset;
			ssize_t sent = send(m_iSocket, pBytes, std::min(available, budget), MSG_NOSIGNAL);
			if (sent > 0)
			{
				(bQueued ? m_OutOffset : m_BodyOffset) += (size_t)sent;
				budget -= (size_t)sent;
				m_LastProgress = now;
				continue;
			}
			if (sent < 0 && errno == EINTR)
				continue;
			if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
				break;
			Drop();
			return false;
		}
		if (m_OutOffset == m_Out.size())
		{
			m_Out.clear();
			m_OutOffset = 0;
		}
		else if (m_OutOffset >= COMPACT_AT && m_OutOffset * 2 >= m_Out.size())
		{
			m_Out.erase(m_Out.begin(), m_Out.begin() + (long)m_OutOffset);
			m_OutOffset = 0;
		}

		bool bDone = GetQueued() == 0 && m_BodyLeft == 0;
		if (!bDone)
			return true;
		if (m_eState == STATE_RESPONSE)
		{
			EndBody();
			if (m_bCloseAfter)
				BeginClose(now);
			else
			{
				// The request stays as it is: the handler may still be reading
				// it (the next one replaces it).
				m_eState = STATE_HEAD;
				m_Deadline = now + m_pListener->GetLimits().m_KeepAliveMs;
				m_IdleSince = now;
			}
		}
		else if (m_eState == STATE_CLOSING && !m_bWriteShut)
		{
			// All is out: say so, and let the peer read it before the socket
			// goes (closing with unread input would reset the connection).
			shutdown(m_iSocket, SHUT_WR);
			m_bWriteShut = true;
		}
		return true;
	}

	void CHttpConnection::OnWritable(uint64 now)
	{
		// A websocket's output goes out once, at the end of the pass.
		if (m_eState == STATE_WEBSOCKET)
			return;
		if (!Flush(now))
			return;
		// Requests that came behind the one just answered.
		if (m_eState == STATE_HEAD && !m_In.empty())
			TakeRequests(now);
	}

	void CHttpConnection::OnReadable(uint64 now)
	{
		uint8 buffer[READ_CHUNK];
		if (m_eState == STATE_CLOSING)
		{
			// Draining: what the peer still sends is thrown away.
			for (int i = 0; i < 4; i++)
			{
				ssize_t got = recv(m_iSocket, buffer, sizeof(buffer), 0);
				if (got > 0)
					continue;
				if (got == 0 || !IsTransient(errno))
					Drop();
				break;
			}
			return;
		}
		if (m_eState != STATE_HEAD && m_eState != STATE_WEBSOCKET)
			return;

		size_t wanted = sizeof(buffer);
		if (m_eState == STATE_HEAD)
		{
			// A head longer than allowed is known as such at one byte more.
			size_t limit = m_pListener->GetLimits().m_MaxHead + 1;
			wanted = m_In.size() < limit ? std::min(wanted, limit - m_In.size()) : 0;
		}
		if (wanted > 0)
		{
			ssize_t got = recv(m_iSocket, buffer, wanted, 0);
			if (got < 0 && !IsTransient(errno))
			{
				Drop();
				return;
			}
			if (got > 0)
				m_In.insert(m_In.end(), buffer, buffer + got);
			if (got == 0)
			{
				// The peer has sent all it will: a request it finished before
				// is still answered, and then the connection ends.
				m_bPeerDone = true;
				if (m_eState == STATE_HEAD)
					TakeRequests(now);
				if (m_eState == STATE_HEAD || m_eState == STATE_WEBSOCKET)
					Drop();
				return;
			}
		}
		if (m_eState == STATE_HEAD)
			TakeRequests(now);
		else
			TakeFrames(now);
	}

	void CHttpConnection::TakeRequests(uint64 now)
	{
		while (m_eState == STATE_HEAD && !m_In.empty())
		{
			// The reader goes on where it stopped: only new bytes are looked at.
			size_t consumed = 0;
			eHttpParse result = m_HeadReader.Read(reinterpret_cast<const char*>(m_In.data()), m_In.size(), consumed);
			if (result == HTTP_PARSE_INCOMPLETE)
				return;
			// A head refused is answered as a bare request would be (not as
			// the part of it that was read, nor as the request before it).
			m_Request = result == HTTP_PARSE_DONE ? std::move(m_HeadReader.GetRequest()) : tHttpRequest();
			m_HeadReader.Reset();
			m_bRequested = true;
			m_eState = STATE_RESPONSE;
			m_bAnswered = false;
			if (result != HTTP_PARSE_DONE)
			{
				m_In.clear();
				RespondStatus(result == HTTP_PARSE_TOO_LARGE ? 431 : 400, true);
				return;
			}
			m_In.erase(m_In.begin(), m_In.begin() + (long)consumed);
			m_pListener->GetHandler()->OnHttpRequest(this, m_Request);
			if (m_eState == STATE_RESPONSE && !m_bAnswered)
				RespondStatus(500, true);
			if (m_eState == STATE_WEBSOCKET)
			{
				// The handshake is of no more use.
				m_Request = tHttpRequest();
				TakeFrames(now);
				return;
			}
		}
	}

	void CHttpConnection::TakeFrames(uint64 now)
	{
		size_t maxMessage = m_pListener->GetLimits().m_MaxMessage;
		size_t offset = 0;
		// Kept across the frames, so that a run of small ones reuses their room.
		tFrame frame;
		std::vector<uint8> message;
		while (m_eState == STATE_WEBSOCKET && offset < m_In.size())
		{
			size_t consumed = 0;
			eRead result = ReadClientFrame(m_In.data() + offset, m_In.size() - offset, maxMessage, frame, consumed);
			if (result == READ_INCOMPLETE)
				break;
			if (result != READ_FRAME)
			{
				CloseWebSocket(result == READ_TOO_BIG ? CLOSE_TOO_BIG : CLOSE_PROTOCOL_ERROR, now);
				return;
			}
			offset += consumed;
			switch (frame.m_Opcode)
			{
			case OPCODE_CLOSE:
			{
				// The peer's close is answered with its code, and the connection
				// goes; a payload too short for a code breaks the protocol.
				if (frame.m_Payload.size() == 1)
				{
					CloseWebSocket(CLOSE_PROTOCOL_ERROR, now);
					return;
				}
				QueueFrame(OPCODE_CLOSE, frame.m_Payload.data(), std::min<size_t>(frame.m_Payload.size(), 2));
				BeginClose(now);
				return;
			}
			case OPCODE_PING:
				if (GetQueued() + frame.m_Payload.size() + FRAME_HEADER > MAX_QUEUED)
				{
					Drop();
					return;
				}
				QueueFrame(OPCODE_PONG, frame.m_Payload.data(), frame.m_Payload.size());
				break;
			case OPCODE_PONG:
				break;
			default:
			{
				bool bComplete = false;
				result = m_Assembler.Add(frame, message, bComplete);
				if (result != READ_FRAME)
				{
					CloseWebSocket(result == READ_TOO_BIG ? CLOSE_TOO_BIG : CLOSE_PROTOCOL_ERROR, now);
					return;
				}
				if (bComplete)
					m_pListener->GetHandler()->OnWebSocketMessage(this, message.data(), message.size());
				break;
			}
			}
		}
		if (m_eState == STATE_WEBSOCKET)
			m_In.erase(m_In.begin(), m_In.begin() + (long)offset);
	}

	short CHttpConnection::GetPollEvents() const
	{
		switch (m_eState)
		{
		case STATE_HEAD:
			return POLLIN;
		case STATE_RESPONSE:
			return POLLOUT;
		case STATE_WEBSOCKET:
			return (short)(POLLIN | (GetQueued() ? POLLOUT : 0));
		case STATE_CLOSING:
			return m_bWriteShut ? POLLIN : POLLOUT;
		default:
			return 0;
		}
	}

	bool CHttpConnection::IsExpired(uint64 now) const
	{
		switch (m_eState)
		{
		case STATE_HEAD:
		case STATE_CLOSING:
			return now >= m_Deadline;
		case STATE_RESPONSE:
			return now >= m_LastProgress + m_pListener->GetLimits().m_StallMs;
		case STATE_WEBSOCKET:
			return GetQueued() > 0 && now >= m_LastProgress + m_pListener->GetLimits().m_StallMs;
		default:
			return true;
		}
	}

	int CHttpConnection::GetGivingWay(uint64 now, uint64& key) const
	{
		switch (m_eState)
		{
		case STATE_CLOSING:
			key = m_Deadline;
			return GIVE_WAY_CLOSING;
		case STATE_HEAD:
			key = m_bRequested ? m_IdleSince : m_Opened;
			return m_bRequested ? GIVE_WAY_IDLE : GIVE_WAY_NO_REQUEST;
		case STATE_WEBSOCKET:
		case STATE_RESPONSE:
			if (m_eState == STATE_WEBSOCKET && !m_bTrusted)
			{
				key = m_Opened;
				return GIVE_WAY_UNTRUSTED;
			}
			// A peer that takes nothing of what it is sent is idle.
			key = m_LastProgress;
			return GetQueued() + m_BodyLeft > 0 && now >= m_LastProgress + IDLE_GIVES_WAY_MS ? GIVE_WAY_IDLE : -1;
		default:
			return -1;
		}
	}

	CHttpListener::CHttpListener(IHttpHandler* pHandler, const tHttpLimits& limits)
		: m_pHandler(pHandler), m_Limits(limits), m_iSocket(-1), m_iWakeFd(-1), m_usPort(0), m_AcceptPausedUntil(0)
	{
	}

	CHttpListener::~CHttpListener()
	{
		Close();
	}

	bool CHttpListener::Listen(const TChar* szAddress, uint16 port)
	{
		Close();
		sockaddr_in address;
		memset(&address, 0, sizeof(address));
		address.sin_family = AF_INET;
		address.sin_port = htons(port);
		address.sin_addr.s_addr = htonl(INADDR_ANY);
		if (szAddress && *szAddress && !ResolveIPv4(szAddress, address.sin_addr.s_addr))
		{
			Context::LogError("Cannot listen on %s: the address does not resolve", szAddress);
			return false;
		}

		int iSocket = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
		int iOne = 1;
		if (iSocket < 0 || setsockopt(iSocket, SOL_SOCKET, SO_REUSEADDR, &iOne, sizeof(iOne)) != 0 ||
			bind(iSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(iSocket, SOMAXCONN) != 0)
		{
			int iError = errno;
			if (iSocket >= 0)
				close(iSocket);
			char szName[INET_ADDRSTRLEN] = "";
			inet_ntop(AF_INET, &address.sin_addr, szName, sizeof(szName));
			Context::LogError("Cannot listen on %s:%hu: %s", szName, port, strerror(iError));
			return false;
		}
		socklen_t length = sizeof(address);
		getsockname(iSocket, reinterpret_cast<sockaddr*>(&address), &length);
		m_usPort = ntohs(address.sin_port);
		m_iSocket = iSocket;
		m_iWakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);

		// Every connection may hold a file open as well: leave the process
		// room for that and for everything else it opens.
		rlimit limit;
		if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
			m_Limits.m_MaxConnections = std::min<size_t>(m_Limits.m_MaxConnections, std::max<size_t>(16, limit.rlim_cur / 4));
		m_AcceptPausedUntil = 0;
		return true;
	}

	void CHttpListener::Wake()
	{
		if (m_iWakeFd >= 0)
		{
			uint64_t one = 1;
			ssize_t written = write(m_iWakeFd, &one, sizeof(one));
			(void)written;
		}
	}

	void CHttpListener::Service(int iTimeoutMs)
	{
		if (m_iSocket < 0)
			return;
		uint64 now = OS::GetMilliseconds();
		// Wait no longer than the first deadline.
		int iWait = iTimeoutMs;
		for (CHttpConnection* pConnection : m_Connections)
		{
			if (iWait <= 0)
				break;
			uint64 due = now;
			switch (pConnection->m_eState)
			{
			case CHttpConnection::STATE_HEAD:
			case CHttpConnection::STATE_CLOSING:
				due = pConnection->m_Deadline;
				break;
			case CHttpConnection::STATE_RESPONSE:
			case CHttpConnection::STATE_WEBSOCKET:
				due = pConnection->GetQueued() || pConnection->m_BodyLeft ? pConnection->m_LastProgress + m_Limits.m_StallMs : now + iWait;
				break;
			default:
				break;
			}
			iWait = (int)std::min<uint64>((uint64)iWait, due > now ? due - now : 0);
		}
		bool bAccepting = now >= m_AcceptPausedUntil;
		if (!bAccepting)
			iWait = (int)std::min<uint64>((uint64)std::max(iWait, 0), m_AcceptPausedUntil - now);

		std::vector<pollfd>& fds = m_PollFds;
		fds.clear();
		fds.push_back({ m_iWakeFd, POLLIN, 0 });
		fds.push_back({ bAccepting ? m_iSocket : -1, POLLIN, 0 });
		for (CHttpConnection* pConnection : m_Connections)
			fds.push_back({ pConnection->m_iSocket, pConnection->GetPollEvents(), 0 });

		int iReady = poll(fds.data(), fds.size(), std::max(iWait, 0));
		now = OS::GetMilliseconds();
		if (iReady > 0)
		{
			if (fds[0].revents & POLLIN)
			{
				uint64_t value;
				ssize_t got = read(m_iWakeFd, &value, sizeof(value));
				(void)got;
			}
			for (size_t i = 0; i < m_Connections.size(); i++)
			{
				CHttpConnection* pConnection = m_Connections[i];
				short revents = fds[i + 2].revents;
				if (!revents || pConnection->m_eState == CHttpConnection::STATE_DEAD)
					continue;
				if ((revents & (POLLERR | POLLNVAL)) || ((revents & POLLHUP) && !(revents & POLLIN)))
				{
					pConnection->Drop();
					continue;
				}
				if (revents & POLLOUT)
					pConnection->OnWritable(now);
				if (revents & POLLIN)
					pConnection->OnReadable(now);
			}
		}

		// What the pass queued for each websocket goes out in one write (a
		// peer's burst of tiny commands or a command's many lines are not a
		// packet each). Connections that ended give their room back before
		// new ones come.
		for (CHttpConnection* pConnection : m_Connections)
		{
			if (pConnection->m_eState == CHttpConnection::STATE_WEBSOCKET && pConnection->GetQueued() > 0)
				pConnection->Flush(now);
			if (pConnection->IsExpired(now))
				pConnection->Drop();
		}
		Reap();
		if (iReady > 0 && (fds[1].revents & POLLIN))
			Accept(now);
	}

	void CHttpListener::Accept(uint64 now)
	{
		for (int i = 0; i < ACCEPTS_PER_PASS; i++)
		{
			sockaddr_in address;
			socklen_t length = sizeof(address);
			int iSocket = accept4(m_iSocket, reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
			if (iSocket < 0)
			{
				if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO)
					continue;
				if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
					m_AcceptPausedUntil = now + ACCEPT_PAUSE_MS;
				return;
			}
			uint32 peer = address.sin_family == AF_INET ? ntohl(address.sin_addr.s_addr) : 0;
			auto it = m_PerAddress.find(peer);
			size_t held = it != m_PerAddress.end() ? it->second : 0;
			if (held >= m_Limits.m_MaxPerAddress || (m_Connections.size() >= m_Limits.m_MaxConnections && !MakeRoom(peer, now)))
			{
				// Refused at once, with a reset: nothing of it stays behind.
				linger reset = { 1, 0 };
				setsockopt(iSocket, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
				close(iSocket);
				continue;
			}
			int iOne = 1;
			setsockopt(iSocket, IPPROTO_TCP, TCP_NODELAY, &iOne, sizeof(iOne));
			int iUnsent = UNSENT_IN_KERNEL;
			setsockopt(iSocket, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &iUnsent, sizeof(iUnsent));
			m_Connections.push_back(new CHttpConnection(this, iSocket, peer, now));
			m_PerAddress[peer]++;
		}
	}

	bool CHttpListener::MakeRoom(uint32 address, uint64 now)
	{
		// Every connection is taken: the one that has said least gives way.
		size_t victim = m_Connections.size();
		int victimClass = 0;
		uint64 victimKey = 0;
		for (size_t i = 0; i < m_Connections.size(); i++)
		{
			uint64 key = 0;
			int givingWay = m_Connections[i]->GetGivingWay(now, key);
			if (givingWay < 0)
				continue;
			if (victim == m_Connections.size() || givingWay < victimClass || (givingWay == victimClass && key < victimKey))
			{
				victim = i;
				victimClass = givingWay;
				victimKey = key;
			}
		}
		if (victim == m_Connections.size())
		{
			// Everyone is busy: the address holding the most gives one up,
			// when it holds more than the newcomer's address would.
			auto own = m_PerAddress.find(address);
			size_t newcomer = (own != m_PerAddress.end() ? own->second : 0) + 1;
			uint32 busiest = 0;
			size_t most = 0;
			for (const auto& entry : m_PerAddress)
			{
				if (entry.second > most)
				{
					most = entry.second;
					busiest = entry.first;
				}
			}
			if (most <= newcomer)
				return false;
			for (size_t i = 0; i < m_Connections.size() && victim == m_Connections.size(); i++)
				if (m_Connections[i]->m_uiAddress == busiest)
					victim = i;
			if (victim == m_Connections.size())
				return false;
		}
		CHttpConnection* pConnection = m_Connections[victim];
		m_Connections.erase(m_Connections.begin() + (long)victim);
		Destroy(pConnection);
		return true;
	}

	void CHttpListener::Destroy(CHttpConnection* pConnection)
	{
		auto it = m_PerAddress.find(pConnection->m_uiAddress);
		if (it != m_PerAddress.end() && --it->second == 0)
			m_PerAddress.erase(it);
		close(pConnection->m_iSocket);
		pConnection->m_iSocket = -1;
		pConnection->m_eState = CHttpConnection::STATE_DEAD;
		if (pConnection->m_bUpgraded)
			m_pHandler->OnWebSocketClosed(pConnection);
		delete pConnection;
	}

	void CHttpListener::Reap()
	{
		std::vector<CHttpConnection*> dead;
		size_t kept = 0;
		for (CHttpConnection* pConnection : m_Connections)
		{
			if (pConnection->m_eState == CHttpConnection::STATE_DEAD)
				dead.push_back(pConnection);
			else
				m_Connections[kept++] = pConnection;
		}
		m_Connections.resize(kept);
		for (CHttpConnection* pConnection : dead)
			Destroy(pConnection);
	}

	void CHttpListener::Close()
	{
		if (m_iSocket >= 0)
			close(m_iSocket);
		m_iSocket = -1;
		if (m_iWakeFd >= 0)
			close(m_iWakeFd);
		m_iWakeFd = -1;
		m_usPort = 0;
		std::vector<CHttpConnection*> connections;
		connections.swap(m_Connections);
		for (CHttpConnection* pConnection : connections)
			Destroy(pConnection);
	}
}
