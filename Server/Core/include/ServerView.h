#pragma once
// What the pieces around the server core read of the server: its settings, its
// clients and the protocol it speaks. The server implements it; the LAN query
// answers, the listing announcer and the resource manager hold it instead of
// the server, so they need none of the server's own headers. The server marks
// its overrides final, so its own calls stay direct.
#include <cstddef>
#include <cstdint>

namespace Tavrin3D { class CNetMachine; class CNetMachines; }
class CServerSettings;

class IServerView
{
public:
	// The settings, read-only: only the server changes them.
	virtual const CServerSettings& GetSettings() const = 0;
	// The machine table (256 slots, the console in slot 255); null before the
	// element manager exists.
	virtual Tavrin3D::CNetMachines* GetMachines() const = 0;
	// The console client, or null before it is made.
	virtual Tavrin3D::CNetMachine* GetConsoleClient() const = 0;
	// The admitted clients, the console not counted.
	virtual size_t GetClientCount() const = 0;
	virtual uint32_t GetProtocolVersion() const = 0;

protected:
	~IServerView() = default;
};
