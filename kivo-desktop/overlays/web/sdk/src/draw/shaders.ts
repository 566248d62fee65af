// GLSL ES 3.00 programs: the page pass draws every instance of every widget;
// the ring pass draws clears, lines and bands into the plot ring atlas, each
// line and band only inside its clip columns.

export const PAGE_VERTEX = `#version 300 es
layout(location = 0) in vec4 aRect;
layout(location = 1) in vec4 aRot;
layout(location = 2) in vec4 aParams;
layout(location = 3) in vec4 aFill;
layout(location = 4) in vec4 aBorder;
layout(location = 5) in vec4 aExtra;
uniform vec2 uTarget;
out vec2 vLocal;
flat out vec4 vRect;
flat out float vType;
flat out vec4 vParams;
flat out vec4 vFill;
flat out vec4 vBorder;
flat out vec4 vExtra;
const vec2 CORNERS[6] = vec2[6](vec2(0, 0), vec2(1, 0), vec2(0, 1), vec2(0, 1), vec2(1, 0), vec2(1, 1));
void main() {
  vec2 corner = CORNERS[gl_VertexID % 6];
  vec2 local = corner * aRect.zw;
  vec2 p = aRect.xy + local - aRot.yz;
  float c = cos(aRot.x), s = sin(aRot.x);
  p = vec2(p.x * c - p.y * s, p.x * s + p.y * c) + aRot.yz;
  gl_Position = vec4(p.x / uTarget.x * 2.0 - 1.0, 1.0 - p.y / uTarget.y * 2.0, 0.0, 1.0);
  vLocal = local;
  vRect = aRect;
  vType = aRot.w;
  vParams = aParams;
  vFill = aFill;
  vBorder = aBorder;
  vExtra = aExtra;
}`;

export const PAGE_FRAGMENT = `#version 300 es
precision highp float;
precision highp int;
in vec2 vLocal;
flat in vec4 vRect;
flat in float vType;
flat in vec4 vParams;
flat in vec4 vFill;
flat in vec4 vBorder;
flat in vec4 vExtra;
uniform sampler2D uAtlas;
uniform vec2 uAtlasSize;
uniform highp sampler2D uRing;
uniform float uRingHeight;
out vec4 outColor;
const float TAU = 6.28318530718;
float ramp(float x) { return clamp(x, 0.0, 1.0); }
void main() {
  vec2 size = vRect.zw;
  int type = int(vType + 0.5);
  if (type == 0) {
    float r = vParams.x;
    vec2 q = abs(vLocal - size * 0.5) - size * 0.5 + r;
    float d = length(max(q, 0.0)) + min(max(q.x, q.y), 0.0) - r;
    float cover = ramp(0.5 - d);
    float fillCover = cover * ramp(vLocal.y - vParams.y + 0.5) * ramp(vLocal.x - vExtra.x + 0.5) * ramp(vExtra.y - vLocal.x + 0.5);
    float borderCover = vParams.z > 0.0 ? cover * ramp(d + vParams.z + 0.5) : 0.0;
    outColor = vBorder * borderCover + vFill * fillCover * (1.0 - vBorder.a * borderCover);
  } else if (type == 1) {
    vec2 k = vLocal / size;
    outColor = texture(uAtlas, mix(vParams.xy, vParams.zw, k) / uAtlasSize);
  } else if (type == 2) {
    float x = vParams.y + mod(vParams.x + floor(vLocal.x), vParams.w);
    float y = uRingHeight - 1.0 - (vParams.z + floor(vLocal.y));
    outColor = texelFetch(uRing, ivec2(int(x), int(y)), 0);
  } else {
    vec2 p = vLocal - size * 0.5;
    float d = abs(length(p) - vParams.x) - vParams.y * 0.5;
    float cover = ramp(0.5 - d);
    if (vParams.w < TAU) {
      float angle = mod(atan(p.x, -p.y), TAU);
      float rel = mod(angle - vParams.z, TAU);
      if (rel > vParams.w) cover = 0.0;
    }
    outColor = vFill * cover;
  }
}`;

export const RING_VERTEX = `#version 300 es
layout(location = 0) in vec4 aA;
layout(location = 1) in vec4 aB;
layout(location = 2) in vec4 aC;
layout(location = 3) in vec4 aColor;
uniform vec2 uRingSize;
uniform int uMode;
out float vAcross;
flat out float vHalf;
flat out float vFringe;
flat out vec4 vColor;
flat out vec2 vClip;
const vec2 CORNERS[6] = vec2[6](vec2(0, 0), vec2(1, 0), vec2(0, 1), vec2(0, 1), vec2(1, 0), vec2(1, 1));
float dataY(float v, float top, float height) { return top + (1.01 - v) / 1.02 * height; }
void main() {
  int i = gl_VertexID % 6;
  vec2 p;
  vAcross = 0.0;
  vHalf = 0.0;
  vFringe = 0.0;
  vColor = aColor;
  vClip = vec2(-1.0e9, 1.0e9);
  if (uMode == 0) {
    p = aA.xy + CORNERS[i] * aA.zw;
    vColor = vec4(0.0);
  } else if (uMode == 1) {
    vec2 p0 = vec2(aB.x + aA.x, dataY(aA.y, aB.y, aB.z));
    vec2 p1 = vec2(aB.x + aA.z, dataY(aA.w, aB.y, aB.z));
    vec2 dir = p1 - p0;
    float len = length(dir);
    dir = len > 0.0 ? dir / len : vec2(1.0, 0.0);
    vec2 n = vec2(-dir.y, dir.x);
    float reach = aC.x + aC.y;
    vec2 c = CORNERS[i];
    float along = mix(-aC.z, len + aC.z, c.x);
    float across = mix(-reach, reach, c.y);
    p = p0 + dir * along + n * across;
    vAcross = across;
    vHalf = aC.x;
    vFringe = aC.y;
    vClip = vec2(aB.w, aC.w);
  } else {
    float regionX = aB.z, top = aB.w, height = aC.x;
    vec2 pts[6] = vec2[6](
      vec2(aA.x, aA.y), vec2(aA.x, aA.z), vec2(aA.w, aB.y),
      vec2(aA.x, aA.y), vec2(aA.w, aB.y), vec2(aA.w, aB.x));
    p = vec2(regionX + pts[i].x, dataY(pts[i].y, top, height));
    vClip = aC.yz;
  }
  gl_Position = vec4(p.x / uRingSize.x * 2.0 - 1.0, 1.0 - p.y / uRingSize.y * 2.0, 0.0, 1.0);
}`;

export const RING_FRAGMENT = `#version 300 es
precision highp float;
in float vAcross;
flat in float vHalf;
flat in float vFringe;
flat in vec4 vColor;
flat in vec2 vClip;
out vec4 outColor;
void main() {
  if (gl_FragCoord.x < vClip.x || gl_FragCoord.x >= vClip.y) discard;
  float a = vFringe > 0.0 ? clamp(vHalf + 0.5 - abs(vAcross), 0.0, 1.0) : 1.0;
  outColor = vColor * a;
}`;
