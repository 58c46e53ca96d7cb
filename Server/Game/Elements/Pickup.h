#pragma once
// Pickups: a model at a position that clients can collect.
#include "GTAServerManager.h"

class CServerPickup : public Tavrin3D::CNetObject
{
public:
	// The pickup type a new pickup has; 0 is no valid type.
	enum { DEFAULT_PICKUP_TYPE = 2 };

	explicit CServerPickup(CGTAServerManager* pManager);

	Tavrin3D::ReflectedClass* GetReflectedClass() override;

	bool ReadCreatePacket(Tavrin3D::Stream* pStream) override;
	bool WriteCreatePacket(Tavrin3D::Stream* pStream) override;
	bool SetPosition(const CVector3D& vecPosition) override;
	bool GetPosition(CVector3D& vecPosition) override;

	int32_t GetModel() const { return m_iModel; }
	void SetModel(int32_t iModel) { m_iModel = iModel; }
	// Sent as one byte.
	uint32_t GetPickupType() const { return m_uiPickupType; }
	void SetPickupType(uint32_t uiType) { m_uiPickupType = uiType; }
	uint32_t GetPickupValue() const { return m_uiPickupValue; }
	void SetPickupValue(uint32_t uiValue) { m_uiPickupValue = uiValue; }

protected:
	CVector3D m_vecPosition;
	int32_t m_iModel;
	uint32_t m_uiPickupType;
	uint32_t m_uiPickupValue;
};
