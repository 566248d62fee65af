// Which engines count as drawing WebGL in software.
import { test } from "node:test";
import assert from "node:assert/strict";
import { isSoftwareGl } from "../../sdk/src/draw/pick";

test("software rasterisers and a missing WebGL2 pick Canvas 2D; GPUs keep WebGL2", () => {
  const cases: [string | null, boolean][] = [
    [null, true],
    ["llvmpipe (LLVM 15.0.6, 256 bits)", true],
    ["ANGLE (Google, Vulkan 1.3.0 (SwiftShader Device (Subzero) (0x0000C0DE)), SwiftShader driver)", true],
    ["Mesa softpipe", true],
    ["Microsoft Basic Render Driver (software)", true],
    ["ANGLE (NVIDIA, NVIDIA GeForce RTX 3070 Direct3D11 vs_5_0 ps_5_0, D3D11)", false],
    ["Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false],
    ["AMD Radeon RX 6800 (radeonsi, navi21, LLVM 15.0.6, DRM 3.49)", false],
  ];
  for (const [name, soft] of cases) assert.equal(isSoftwareGl(name), soft, String(name));
});
