// Entities: the transform, model and interior every world element with a
// matrix has, and the bodies they add to replication.
#include <cmath>
#include "Entity.h"
#include "GTAServer.h"
#include "Engine/TavrinStream.h"
#include "Engine/TavrinTime.h"
#include "Network/Packet.h"

using namespace Tavrin3D;
using namespace Tavrin3D::ToClient;

// A plain entity takes the entity type mask; derived elements reach the protected constructor
// below with their own mask.
CServerEntity::CServerEntity(CGTAServerManager* pManager)
	: CServerEntity(pManager, ELEMENT_TYPE_ENTITY)
{
}

CServerEntity::CServerEntity(CGTAServerManager* pManager, uint32_t uiTypeMask)
	: CNetObject(pManager, uiTypeMask), m_iModelIndex(-1), m_ucInterior(0), m_iSyncReferenceId(-1), m_ucCreationKind(0),
	  m_iLocalId(-1)
{
	// Entities get a syncer and send sync by default; Building and Object clear the first two
	// flags after this constructor has run.
	SetFlag(tNetObjectFlags::FIND_SYNCER, true);
	SetFlag(tNetObjectFlags::SEND_SYNC, true);
	SetFlag(tNetObjectFlags::DISTANCE_STREAMING, true);
	// Without a manager the stream distances are not set here.
	if (pManager)
	{
		SetStreamInDistance(pManager->GetStreamInDistance());
		SetStreamOutDistance(pManager->GetStreamOutDistance());
	}
}

ReflectedClass* CServerEntity::GetReflectedClass()
{
	CGTAServerManager* pManager = GetGTAManager();
	// Before the game classes exist the element is a plain Element.
	ReflectedClass* pClass = pManager ? pManager->GetClass(GTA_CLASS_ENTITY) : nullptr;
	return pClass ? pClass : CNetObject::GetReflectedClass();
}

// Without a manager the game is GAME_ID_UNKNOWN, so IsGTAIV is false and peds use the non-IV
// bodies.
uint32_t CServerEntity::GetGameId() const
{
	CGTAServerManager* pManager = GetGTAManager();
	return pManager ? pManager->GetGameId() : GAME_ID_UNKNOWN;
}

bool CServerEntity::IsGTAIV() const
{
	return GetGameId() == GAME_ID_GTA_IV;
}

// ---- Transform

bool CServerEntity::SetPosition(const CVector3D& vecPosition)
{
	// Indices 12 to 14 are the position row of the row-major matrix; the rotation rows stay
	// untouched.
	m_Matrix.m[12] = vecPosition.x;
	m_Matrix.m[13] = vecPosition.y;
	m_Matrix.m[14] = vecPosition.z;
	NoteMoved();
	return true;
}

bool CServerEntity::GetPosition(CVector3D& vecPosition)
{
	vecPosition = CVector3D(m_Matrix.m[12], m_Matrix.m[13], m_Matrix.m[14]);
	return true;
}

namespace
{
	// The conversions the memo does not have, out of line: they are the rare
	// way, and the common one then needs no frame of its own.
	[[gnu::noinline]] void MakeRotationRows(CRotationMemo& memo, const CVector3D& vecAngles, float* pfRows)
	{
		// The memo keeps the rows built for these angles, so a repeat of the same angles is served
		// by the copy in SetRotation.
		CMatrix4x4 rotation;
		rotation.SetRotate(vecAngles);
		memo.KeepRows(vecAngles, rotation.m);
		memcpy(pfRows, rotation.m, sizeof(float) * CRotationMemo::ROW_VALUES);
	}
}

// Only ROW_VALUES floats from the start of the matrix are replaced, which is how the position row
// is kept.
bool CServerEntity::SetRotation(const CVector3D& vecRotation)
{
	// (The rows are copied whole: the memo's are never the matrix's own.)
	if (const float* pfRows = m_RotationMemo.FindRows(vecRotation))
		memcpy(m_Matrix.m, pfRows, sizeof(float) * CRotationMemo::ROW_VALUES);
	else
		MakeRotationRows(m_RotationMemo, vecRotation, m_Matrix.m);
	return true;
}

bool CServerEntity::GetRotation(CVector3D& vecRotation)
{
	if (m_RotationMemo.FindAngles(m_Matrix.m, vecRotation))
		return true;
	// The miss path stays out of line, like MakeRotationRows, so the memo hit returns without it.
	auto read = [this](CVector3D& vecAngles) __attribute__((noinline))
	{
		vecAngles = AnglesOfRotation(m_Matrix);
		m_RotationMemo.KeepAngles(m_Matrix.m, vecAngles);
	};
	read(vecRotation);
	return true;
}

CVector3D CServerEntity::AnglesOfRotation(const CMatrix4x4& matrix)
{
	// The matrix rotates row vectors by x, then y, then z; its transpose is the
	// usual column-vector rotation Rz Ry Rx, whose quaternion gives the angles.
	const float* m = matrix.m;
	// Each r_ij is row i, column j of the column-vector matrix, read as m[4*j + i], the transpose
	// of the stored rows.
	float r00 = m[0], r11 = m[5], r22 = m[10];
	float r01 = m[4], r02 = m[8], r10 = m[1], r12 = m[9], r20 = m[2], r21 = m[6];
	double w, x, y, z;
	double trace = (double)r00 + r11 + r22;
	// The branch is picked by the largest of the trace and the diagonal entries, so s is never
	// near zero. For example, the identity gives trace 3 and s = 0.25, so w = 1 and the angles are
	// 0. A half turn about z has r00 = r11 = -1 and r22 = 1, so it takes the last branch: s = 4, z
	// = 1, and the z angle is atan2(0, -1) = pi.
	if (trace > 0.0)
	{
		double s = 0.5 / std::sqrt(trace + 1.0);
		w = 0.25 / s;
		x = (r21 - r12) * s;
		y = (r02 - r20) * s;
		z = (r10 - r01) * s;
	}
	else if (r00 > r11 && r00 > r22)
	{
		double s = 2.0 * std::sqrt(1.0 + r00 - r11 - r22);
		w = (r21 - r12) / s;
		x = 0.25 * s;
		y = (r01 + r10) / s;
		z = (r02 + r20) / s;
	}
	else if (r11 > r22)
	{
		double s = 2.0 * std::sqrt(1.0 + r11 - r00 - r22);
		w = (r02 - r20) / s;
		x = (r01 + r10) / s;
		y = 0.25 * s;
		z = (r12 + r21) / s;
	}
	else
	{
		double s = 2.0 * std::sqrt(1.0 + r22 - r00 - r11);
		w = (r10 - r01) / s;
		x = (r02 + r20) / s;
		y = (r12 + r21) / s;
		z = 0.25 * s;
	}
	// If the length is zero or not finite (a NaN entry makes every comparison false and s NaN),
	// the result falls back to the identity quaternion, so all angles are 0.
	double length = std::sqrt(w * w + x * x + y * y + z * z);
	if (length > 0.0 && std::isfinite(length))
	{
		w /= length, x /= length, y /= length, z /= length;
	}
	else
	{
		w = 1.0, x = y = z = 0.0;
	}

	double sinPitch = 2.0 * (w * y - z * x);
	CVector3D vecRotation;
	vecRotation.x = (float)std::atan2(2.0 * (w * x + y * z), 1.0 - 2.0 * (x * x + y * y));
	// Rounding can push sinPitch just past plus or minus 1, where asin would give NaN; it is
	// clamped to plus or minus pi/2 instead.
	vecRotation.y = (float)(std::fabs(sinPitch) >= 1.0 ? std::copysign(M_PI / 2.0, sinPitch) : std::asin(sinPitch));
	vecRotation.z = (float)std::atan2(2.0 * (w * z + x * y), 1.0 - 2.0 * (y * y + z * z));
	return vecRotation;
}

void CServerEntity::SetHeading(float fHeading)
{
	float c = std::cos(fHeading), s = std::sin(fHeading);
	float* m = m_Matrix.m;
	// The right row is (cos, sin, 0) and the forward row is (-sin, cos, 0). For example, a heading
	// of pi/2 gives right (0, 1, 0) and forward (-1, 0, 0). Indices 12 to 14 are not written.
	m[0] = c, m[1] = s, m[2] = 0.0f, m[3] = 0.0f;
	m[4] = -s, m[5] = c, m[6] = 0.0f, m[7] = 0.0f;
	m[8] = 0.0f, m[9] = 0.0f, m[10] = 1.0f, m[11] = 0.0f;
	m[15] = 1.0f;
}

float CServerEntity::GetHeading()
{
	// This reads the angle back from the right row, in -pi to pi: setting 3pi/2 returns -pi/2.
	return std::atan2(m_Matrix.m[1], m_Matrix.m[0]);
}

// ---- Model and interior

void CServerEntity::SetModelIndex(int32_t iModel)
{
	m_iModelIndex = iModel;
	// Before a network id exists, no packet is sent; the create body later carries the stored
	// model.
	if (!HasNetworkId())
		return;
	Strong<Packet> pPacket = Strong<Packet>::Adopt(new Packet(ELEMENT_PACKET_MODEL_INDEX));
	CBinaryWriter writer(pPacket);
	writer.WriteInt32(GetId());
	writer.WriteInt32(iModel);
	SendElementPacket(pPacket);
}

void CServerEntity::SetInterior(uint8_t ucInterior)
{
	m_ucInterior = ucInterior;
	if (!HasNetworkId())
		return;
	Strong<Packet> pPacket = Strong<Packet>::Adopt(new Packet(ELEMENT_PACKET_INTERIOR));
	CBinaryWriter writer(pPacket);
	writer.WriteInt32(GetId());
	// The body is the id as an int32, then the interior as one byte.
	writer.WriteUInt8(ucInterior);
	SendElementPacket(pPacket);
}

// ---- Reading helpers

bool CServerEntity::ReadFiniteSingle(CBinaryReader& reader, float& f)
{
	// On a non-finite value, f has already been overwritten, so callers read into scratch data
	// that is applied only on success.
	return reader.ReadSingle(&f) && std::isfinite(f);
}

bool CServerEntity::ReadFiniteVector(CBinaryReader& reader, CVector3D& vec)
{
	return reader.ReadVector3D(&vec) && std::isfinite(vec.x) && std::isfinite(vec.y) && std::isfinite(vec.z);
}

bool CServerEntity::ReadMatrix(CBinaryReader& reader, CMatrix4x4& matrix)
{
	return reader.ReadSingle(matrix.m, 16) && IsWorldMatrix(matrix);
}

bool CServerEntity::ReadNetObjectSyncPart(Stream* pStream)
{
	CNetSyncData* pSyncData = GetNetSyncData();
	// With no sync-data component, nothing is read and the part succeeds.
	return !pSyncData || pSyncData->ReadSyncBlock(pStream);
}

void CServerEntity::NoteSyncRead()
{
	m_uiLastSyncTime = OS::GetTicks();
}

// ---- Create body: model, interior, creation kind

bool CServerEntity::ReadEntityCreateData(CBinaryReader& reader, tEntityCreateData& data)
{
	// This reads 6 bytes (model, interior, creation kind) in the order WriteEntityCreateData
	// writes them, and applies none of them.
	return reader.ReadInt32(&data.m_iModelIndex) && reader.ReadUInt8(&data.m_ucInterior) &&
		reader.ReadUInt8(&data.m_ucCreationKind);
}

void CServerEntity::ApplyEntityCreateData(const tEntityCreateData& data)
{
	m_iModelIndex = data.m_iModelIndex;
	m_ucInterior = data.m_ucInterior;
	m_ucCreationKind = data.m_ucCreationKind;
}

bool CServerEntity::WriteEntityCreateData(Stream* pStream)
{
	CBinaryWriter writer(pStream);
	return writer.WriteInt32(m_iModelIndex) && writer.WriteUInt8(m_ucInterior) && writer.WriteUInt8(m_ucCreationKind);
}

bool CServerEntity::ReadCreatePacket(Stream* pStream)
{
	// The networked-object part comes first, matching WriteCreatePacket.
	if (!ReadNetObjectCreatePart(pStream))
		return false;
	CBinaryReader reader(pStream);
	tEntityCreateData data;
	if (!ReadEntityCreateData(reader, data))
		return false;
	ApplyEntityCreateData(data);
	return true;
}

bool CServerEntity::WriteCreatePacket(Stream* pStream)
{
	return CNetObject::WriteCreatePacket(pStream) && WriteEntityCreateData(pStream);
}

// ---- Sync body: the matrix

bool CServerEntity::ReadSyncPacket(Stream* pStream)
{
	if (!ReadNetObjectSyncPart(pStream))
		return false;
	CBinaryReader reader(pStream);
	CMatrix4x4 matrix;
	// The matrix is read into a local; a short or out-of-world one leaves m_Matrix and the last
	// sync time unchanged.
	if (!ReadMatrix(reader, matrix))
		return false;
	m_Matrix = matrix;
	NoteMoved();
	NoteSyncRead();
	return true;
}

bool CServerEntity::WriteSyncPacket(Stream* pStream)
{
	// The base part is followed by 16 floats, the layout ReadSyncPacket expects.
	return CNetObject::WriteSyncPacket(pStream) && CBinaryWriter(pStream).WriteSingle(m_Matrix.m, 16);
}
