// Which stage renderer an engine gets: WebGL2 where a GPU draws it, Canvas 2D
// where WebGL is rasterised in software (there the page shader costs a core).
import { CanvasRenderer } from "./canvas2d";
import { Renderer, type StageRenderer } from "./renderer";

const SOFTWARE = /llvmpipe|swiftshader|softpipe|software/i;

/** The engine's WebGL2 renderer name, unmasked where it says; null without WebGL2. */
export function glRendererName(): string | null {
  const probe = document.createElement("canvas");
  const gl = probe.getContext("webgl2");
  if (!gl) return null;
  const info = gl.getExtension("WEBGL_debug_renderer_info");
  const name = String(gl.getParameter(info ? info.UNMASKED_RENDERER_WEBGL : gl.RENDERER) ?? "");
  gl.getExtension("WEBGL_lose_context")?.loseContext();
  return name;
}

export function isSoftwareGl(name: string | null): boolean {
  return name === null || SOFTWARE.test(name);
}

/** "webgl2" or "canvas2d" forces a backend; anything else picks by the renderer's name. */
export function createRenderer(canvas: HTMLCanvasElement, force: string | null = null): StageRenderer {
  const soft = force === "canvas2d" || (force !== "webgl2" && isSoftwareGl(glRendererName()));
  return soft ? new CanvasRenderer(canvas) : new Renderer(canvas);
}
