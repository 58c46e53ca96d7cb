#pragma once
// Radar blips: a position (or the parent's), display flags, a size and an
// icon or colour.
#include "GTAServerManager.h"

class CServerBlip : public Tavrin3D::CNetObject
{
public:
	// Blip flags: bits 0 and 1 are display options; bit 2 set means the
	// icon-or-colour field holds an icon number, clear a colour.
	enum : uint8_t { BLIP_FLAG_DISPLAY0 = 1 << 0, BLIP_FLAG_DISPLAY1 = 1 << 1, BLIP_FLAG_ICON = 1 << 2 };

	explicit CServerBlip(CGTAServerManager* pManager);

	Tavrin3D::ReflectedClass* GetReflectedClass() override;

	bool ReadCreatePacket(Tavrin3D::Stream* pStream) override;
	bool ReadSyncPacket(Tavrin3D::Stream* pStream) override;
	bool WriteCreatePacket(Tavrin3D::Stream* pStream) override;
	bool WriteSyncPacket(Tavrin3D::Stream* pStream) override;
	// Its own position.
	bool SetPosition(const CVector3D& vecPosition) override;
	// The parent's position while the parent is transformable, else its own.
	bool GetPosition(CVector3D& vecPosition) override;

	uint8_t GetBlipFlags() const { return m_ucBlipFlags; }
	void SetBlipFlags(uint8_t ucFlags) { m_ucBlipFlags = ucFlags; }
	void SetBlipFlag(uint8_t ucFlag, bool bValue) { m_ucBlipFlags = bValue ? (uint8_t)(m_ucBlipFlags | ucFlag) : (uint8_t)(m_ucBlipFlags & ~ucFlag); }
	uint8_t GetSize() const { return m_ucSize; }
	void SetSize(uint8_t ucSize) { m_ucSize = ucSize; }
	uint32_t GetIconOrColour() const { return m_uiIconOrColour; }
	void SetIconOrColour(uint32_t ui) { m_uiIconOrColour = ui; }
	bool HasIcon() const { return (m_ucBlipFlags & BLIP_FLAG_ICON) != 0; }
	// The field takes the icon and flag bit 2 is set.
	void SetIcon(uint32_t uiIcon);
	// The field takes the colour and flag bit 2 is cleared.
	void SetColour(uint32_t uiColour);

protected:
	CVector3D m_vecPosition;
	uint8_t m_ucBlipFlags;
	uint8_t m_ucSize;
	uint32_t m_uiIconOrColour;
};
