#pragma once
// The TCP listener behind the resource HTTP server and the remote console's
// port: HTTP/1.x requests and websocket connections from peers on the open
// internet. No peer can starve the others: each address holds only so many
// connections, a request head must be whole soon after a connection opens,
// idle and stalled connections are dropped, the kernel holds only a little
// unsent output for each, and nothing waits on a peer (every socket is
// non-blocking; one poll serves them all). When every connection is taken, a
// newcomer is served at the expense of the connection that has said least:
// one closing, then the oldest that has not finished its first request head,
// then the oldest websocket its endpoint does not vouch for, then the one idle
// longest, and only then one of the address holding most. Not thread-safe: one
// thread services a listener (Wake may come from any thread).
#include <memory>
#include <unordered_map>
#include <vector>
#include <poll.h>
#include "Engine/TavrinStream.h"
#include "Network/HttpRequest.h"
#include "Network/WebPeer.h"
#include "Network/WebSocketFrames.h"

namespace Tavrin3D
{
	class CHttpConnection;
	class CHttpListener;

	// How much a listener's peers may take. The defaults are the resource
	// file server's; the remote console's port takes fewer connections.
	struct tHttpLimits
	{
		// The largest websocket message any endpoint of the server takes.
		static constexpr size_t MAX_MESSAGE = 16384;

		// Connections one address may hold open at once: room for several
		// players behind one address downloading in parallel, while no
		// address can take the port for itself.
		size_t m_MaxPerAddress = 64;
		// Connections open at once in all.
		size_t m_MaxConnections = 1024;
		// A connection's first request head must be whole within this time.
		uint32 m_HeadMs = 10000;
		// A connection may wait this long for its next request (head included).
		uint32 m_KeepAliveMs = 5000;
		// Output the peer takes nothing of for this long ends the connection.
		uint32 m_StallMs = 30000;
		// Request heads, and websocket messages, longer than these are refused.
		size_t m_MaxHead = 4096;
		size_t m_MaxMessage = MAX_MESSAGE;
		// Bytes written to one connection in one pass (and read from a file
		// at a time), so that one fast peer does not hold up the others.
		size_t m_WriteBudget = 256 * 1024;
	};

	// What a listener hands on. Calls come from inside Service; a connection
	// stays valid until OnWebSocketClosed (upgraded ones) or the end of the
	// call (the others).
	class IHttpHandler
	{
	public:
		virtual ~IHttpHandler() {}
		// A whole request head: answer it with Respond, RespondStatus or
		// AcceptWebSocket.
		virtual void OnHttpRequest(CHttpConnection* pConnection, const tHttpRequest& request) = 0;
		// A whole websocket message (text or binary).
		virtual void OnWebSocketMessage(CHttpConnection* pConnection, const uint8* pData, size_t length) {}
		// An upgraded connection has ended.
		virtual void OnWebSocketClosed(CHttpConnection* pConnection) {}
	};

	// One accepted connection.
	class CHttpConnection : public CWebPeer
	{
	public:
		// Answers the request with a body of `length` bytes from the stream
		// (none for HEAD). The connection stays open for the next request
		// unless `bClose`, the request's own wish or a request body says otherwise.
		void Respond(int iStatus, const char* szContentType, Strong<Stream> pBody, uint64 length, bool bClose = false);
		// A status with a short page of its own.
		void RespondStatus(int iStatus, bool bClose = false);
		// Completes a websocket handshake with the sub-protocol (the client's
		// list must hold it; a client naming none gets it without the header).
		// False, with the request refused, when the handshake is not valid.
		bool AcceptWebSocket(const char* szProtocol);

		bool SendMessage(const void* pData, size_t length) override;
		size_t GetQueued() const override { return m_Out.size() - m_OutOffset + m_BodyEnd - m_BodyOffset; }
		void CloseWhenSent() override;
		void MarkTrusted() override { m_bTrusted = true; }

	private:
		friend class CHttpListener;
		enum eState
		{
			STATE_HEAD,      // waiting for a request head
			STATE_RESPONSE,  // sending an answer
			STATE_WEBSOCKET,
			STATE_CLOSING,   // sending what is left, then draining the peer
			STATE_DEAD,      // to be destroyed by the listener
		};

		CHttpConnection(CHttpListener* pListener, int iSocket, uint32 address, uint64 now);
		~CHttpConnection() override;

		void OnReadable(uint64 now);
		void OnWritable(uint64 now);
		void TakeRequests(uint64 now);
		void TakeFrames(uint64 now);
		bool Flush(uint64 now);
		bool ReadBody();
		void EndBody();
		void Queue(const void* pData, size_t length);
		void QueueFrame(uint8 opcode, const void* pData, size_t length);
		void CloseWebSocket(uint16 code, uint64 now);
		void BeginClose(uint64 now);
		void Drop() { m_eState = STATE_DEAD; }
		short GetPollEvents() const;
		bool IsExpired(uint64 now) const;
		// Where the connection stands when a full listener looks for one to let
		// go: its class (lower goes first; -1: only by the busiest address's
		// rule) and, within the class, its key (lower goes first).
		int GetGivingWay(uint64 now, uint64& key) const;
		void RespondHead(int iStatus, const char* szContentType, uint64 length, const char* szExtra, bool bClose);

		CHttpListener* m_pListener;
		int m_iSocket;
		uint32 m_uiAddress;
		eState m_eState;
		// Bytes received and not yet taken (a request head, pipelined
		// requests, websocket frames).
		std::vector<uint8> m_In;
		std::vector<uint8> m_Out;
		size_t m_OutOffset;
		// The body being sent: its stream, the bytes not yet read from it, and
		// those read and not yet sent (a buffer kept while the body lasts).
		Strong<Stream> m_pBody;
		uint64 m_BodyLeft;
		std::unique_ptr<uint8[]> m_pBodyBuffer;
		size_t m_BodyOffset;
		size_t m_BodyEnd;
		bool m_bCloseAfter;
		bool m_bWriteShut;
		// The peer has shut its side (no more requests come).
		bool m_bPeerDone;
		bool m_bUpgraded;
		// The request being answered has its answer.
		bool m_bAnswered;
		// A whole request head has come; the endpoint vouches for the peer.
		bool m_bRequested;
		bool m_bTrusted;
		// When the connection opened, and since when it has waited for its
		// next request (kept alive).
		uint64 m_Opened;
		uint64 m_IdleSince;
		tHttpRequest m_Request;
		// When the state's wait ends (head, keep-alive, close); when output
		// last moved.
		uint64 m_Deadline;
		uint64 m_LastProgress;
		// Reads the next request head from m_In as its bytes come.
		CHttpHeadReader m_HeadReader;
		WebSocketFrames::CMessageAssembler m_Assembler;
	};

	class CHttpListener
	{
	public:
		CHttpListener(IHttpHandler* pHandler, const tHttpLimits& limits);
		~CHttpListener();
		CHttpListener(const CHttpListener&) = delete;
		CHttpListener& operator=(const CHttpListener&) = delete;

		// Listens on the address (empty or null: every local IPv4 address; a
		// host name is resolved) and port (0: any free one). False, with the
		// reason logged, when it cannot.
		bool Listen(const TChar* szAddress, uint16 port);
		bool IsListening() const { return m_iSocket >= 0; }
		uint16 GetPort() const { return m_usPort; }

		// Accepts, reads, answers, writes and times out what is due, waiting up
		// to the time for something to happen (0: not at all).
		void Service(int iTimeoutMs);
		// Ends a Service waiting on another thread.
		void Wake();
		// Closes the listener and every connection (upgraded ones are reported).
		void Close();
		size_t GetConnectionCount() const { return m_Connections.size(); }
		const tHttpLimits& GetLimits() const { return m_Limits; }
		IHttpHandler* GetHandler() const { return m_pHandler; }


	private:
		void Accept(uint64 now);
		bool MakeRoom(uint32 address, uint64 now);
		void Destroy(CHttpConnection* pConnection);
		void Reap();

		IHttpHandler* m_pHandler;
		tHttpLimits m_Limits;
		int m_iSocket;
		int m_iWakeFd;
		uint16 m_usPort;
		// Accepting waits after the process ran out of descriptors.
		uint64 m_AcceptPausedUntil;
		std::vector<CHttpConnection*> m_Connections; // in the order they opened
		// The poll set, kept between passes so that a pass allocates nothing.
		std::vector<pollfd> m_PollFds;
		std::unordered_map<uint32, size_t> m_PerAddress;
	};
}
