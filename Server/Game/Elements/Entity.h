#pragma once
// World elements with a transform: the root of buildings and physical elements.
#include "GTAServerManager.h"
#include "RelayBlock.h"
#include "RotationMemo.h"
#include "Multiplayer/PacketsToClient.h"

namespace Tavrin3D { class Stream; class CBinaryReader; }

class CServerEntity : public Tavrin3D::CNetObject
{
public:
	// Opaque GTA IV ped state and the non-IV ped blob are relayed up to this size.
	enum { MAX_SYNC_BLOCK = CRelayBlock::MAX_LENGTH };

	explicit CServerEntity(CGTAServerManager* pManager);

	Tavrin3D::ReflectedClass* GetReflectedClass() override;

	bool ReadCreatePacket(Tavrin3D::Stream* pStream) override;
	bool ReadSyncPacket(Tavrin3D::Stream* pStream) override;
	bool WriteCreatePacket(Tavrin3D::Stream* pStream) override;
	bool WriteSyncPacket(Tavrin3D::Stream* pStream) override;

	// The position row of the matrix.
	bool SetPosition(const CVector3D& vecPosition) override;
	bool GetPosition(CVector3D& vecPosition) override;
	// Euler angles in radians (x, then y, then z); the position is kept.
	bool SetRotation(const CVector3D& vecRotation) override;
	bool GetRotation(CVector3D& vecRotation) override;

	// A turn of fHeading radians about the up axis; the position is kept.
	virtual void SetHeading(float fHeading);
	virtual float GetHeading();
	// Stores the model and tells the clients that have the element (packet 105).
	virtual void SetModelIndex(int32_t iModel);

	CGTAServerManager* GetGTAManager() const { return static_cast<CGTAServerManager*>(GetManager()); }
	// The game id of the server (0 without one); several bodies differ for GTA IV.
	uint32_t GetGameId() const;
	bool IsGTAIV() const;

	int32_t GetModelIndex() const { return m_iModelIndex; }
	// Stores the model without telling anyone (a player about to be spawned).
	void StoreModelIndex(int32_t iModel) { m_iModelIndex = iModel; }

	// The transform: rows right, forward, up, position (w 1.0). Setting it
	// sends nothing; the next sync carries it.
	const CMatrix4x4& GetMatrix() const { return m_Matrix; }
	void SetMatrix(const CMatrix4x4& matrix)
	{
		m_Matrix = matrix;
		NoteMoved();
	}

	uint8_t GetInterior() const { return m_ucInterior; }
	// Stores the interior and tells the clients that have the element (packet 150).
	void SetInterior(uint8_t ucInterior);

	// Relayed values of the ped sync body.
	int32_t GetSyncReferenceId() const { return m_iSyncReferenceId; }
	const CVector3D& GetSyncReferenceVector() const { return m_vecSyncReference; }

	// Sent in the create body; 1 and 3 start the nearness test of client-created elements.
	uint8_t GetCreationKind() const { return m_ucCreationKind; }
	void SetCreationKind(uint8_t ucKind) { m_ucCreationKind = ucKind; }

	// The creating client's own id of an element a client created (-1 otherwise).
	int32_t GetLocalId() const { return m_iLocalId; }
	void SetLocalId(int32_t iId) { m_iLocalId = iId; }

	// The GTA IV extended ped sync block (0 to MAX_SYNC_BLOCK bytes).
	uint32_t GetExtendedSyncLength() const { return m_ExtendedSync.GetLength(); }
	const uint8_t* GetExtendedSync() const { return m_ExtendedSync.GetData(); }

	// True for an element that has a network id: neither -1 (before
	// registration) nor -2.
	bool HasNetworkId() const { return GetId() != -1 && GetId() != -2; }

protected:
	CServerEntity(CGTAServerManager* pManager, uint32_t uiTypeMask);

	// The entity's fields of a create body, read whole before anything is applied.
	struct tEntityCreateData
	{
		int32_t m_iModelIndex;
		uint8_t m_ucInterior;
		uint8_t m_ucCreationKind;
	};
	static bool ReadEntityCreateData(Tavrin3D::CBinaryReader& reader, tEntityCreateData& data);
	void ApplyEntityCreateData(const tEntityCreateData& data);
	bool WriteEntityCreateData(Tavrin3D::Stream* pStream);

	// The networked-object part of a create body: the base reader applies it
	// only once all of it was read.
	bool ReadNetObjectCreatePart(Tavrin3D::Stream* pStream) { return Tavrin3D::CNetObject::ReadCreatePacket(pStream); }
	// The networked-object part of a sync body. Server elements carry no
	// sync-data component, so the part is empty; a component's block is read
	// here all the same.
	bool ReadNetObjectSyncPart(Tavrin3D::Stream* pStream);
	// The time of the last sync is recorded when a sync body was applied.
	void NoteSyncRead();

	// The Euler angles (x, then y, then z) of the matrix's rotation rows.
	static CVector3D AnglesOfRotation(const CMatrix4x4& matrix);

	// A matrix the world keeps (every value finite and within MAX_WORLD_VALUE).
	static bool ReadMatrix(Tavrin3D::CBinaryReader& reader, CMatrix4x4& matrix);
	// Three finite values.
	static bool ReadFiniteVector(Tavrin3D::CBinaryReader& reader, CVector3D& vec);
	static bool ReadFiniteSingle(Tavrin3D::CBinaryReader& reader, float& f);

	// Sends a packet to every client that has the element.
	void SendElementPacket(Tavrin3D::Packet* pPacket) { SendObjectRelatedPacket(pPacket); }

	CMatrix4x4 m_Matrix;
	CRotationMemo m_RotationMemo;
	int32_t m_iModelIndex;
	uint8_t m_ucInterior;
	int32_t m_iSyncReferenceId;
	CVector3D m_vecSyncReference;
	uint8_t m_ucCreationKind;
	int32_t m_iLocalId;
	CRelayBlock m_ExtendedSync;
};
