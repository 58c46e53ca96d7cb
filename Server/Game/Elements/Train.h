#pragma once
// Trains: vehicles on a track. On the track their sync is the track position
// and speed; derailed they sync as physical elements.
#include "Vehicle.h"

class CServerTrain : public CServerVehicle
{
public:
	// Bits of the train flags byte.
	enum : uint8_t { TRAIN_FLAG = 1 << 0, TRAIN_DERAILED = 1 << 1, TRAIN_HEADLIGHTS = 1 << 2, TRAIN_TAILLIGHTS = 1 << 3 };

	explicit CServerTrain(CGTAServerManager* pManager);

	Tavrin3D::ReflectedClass* GetReflectedClass() override;

	bool ReadCreatePacket(Tavrin3D::Stream* pStream) override;
	bool ReadSyncPacket(Tavrin3D::Stream* pStream) override;
	bool WriteCreatePacket(Tavrin3D::Stream* pStream) override;
	bool WriteSyncPacket(Tavrin3D::Stream* pStream) override;

	// Stored only; the next create or sync body carries them.
	uint8_t GetTrack() const { return m_ucTrack; }
	void SetTrack(uint8_t ucTrack) { m_ucTrack = ucTrack; }
	bool GetTrainFlag() const { return m_bTrainFlag != 0; }
	void SetTrainFlag(bool b) { m_bTrainFlag = b ? 1 : 0; }
	bool IsDerailed() const { return m_bDerailed != 0; }
	void SetDerailed(bool b) { m_bDerailed = b ? 1 : 0; }
	bool GetHeadlights() const { return m_bHeadlights != 0; }
	void SetHeadlights(bool b) { m_bHeadlights = b ? 1 : 0; }
	bool GetTaillights() const { return m_bTaillights != 0; }
	void SetTaillights(bool b) { m_bTaillights = b ? 1 : 0; }
	float GetTrackPosition() const { return m_fTrackPosition; }
	void SetTrackPosition(float f) { m_fTrackPosition = f; }
	float GetSpeed() const { return m_fSpeed; }
	void SetSpeed(float f) { m_fSpeed = f; }

	// The train flags byte of the create and sync bodies.
	uint8_t GetTrainFlags() const;

protected:
	uint8_t m_ucTrack;
	uint8_t m_bTrainFlag;
	uint8_t m_bDerailed;
	uint8_t m_bHeadlights;
	uint8_t m_bTaillights;
	float m_fTrackPosition;
	float m_fSpeed;
};
