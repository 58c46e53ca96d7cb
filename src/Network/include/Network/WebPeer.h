#pragma once
// One websocket connection of an endpoint, as the endpoint's owner sees it:
// accepted by a listener or opened to a server. Valid from the endpoint's
// connect call until its disconnect call.
#include "Engine/TavrinString.h"

namespace Tavrin3D
{
	class CWebPeer
	{
	public:
		virtual ~CWebPeer() {}

		// The peer's numeric IPv4 address (empty when unknown).
		const TString& GetAddress() const { return m_strAddress; }

		// Queues one binary message. False when the connection is closing, or
		// when the peer has let too much pile up: it is dropped then.
		virtual bool SendMessage(const void* pData, size_t length) = 0;
		// Bytes queued and not yet taken by the peer.
		virtual size_t GetQueued() const = 0;
		// Ends the connection once what is queued has gone out (a peer that
		// does not read is not waited for long).
		virtual void CloseWhenSent() = 0;
		// The endpoint vouches for the peer (a console connection that has
		// logged in): when a listener is full, it gives way to a newcomer
		// only after every connection that has said less.
		virtual void MarkTrusted() {}

		enum
		{
			// Bytes that may wait to go out to one peer; a peer that lets more
			// pile up does not read, and is dropped.
			MAX_QUEUED = 1024 * 1024,
		};

	protected:
		TString m_strAddress;
	};
}
