// The stage renderer: one WebGL2 context, every widget's draw list drawn as
// instances of one shader in a single draw call, after a pass that brings the
// plot rings up to date.
import { ManagedAtlas, type Region } from "./atlas";
import { INSTANCE_FLOATS, type DrawResources } from "./drawlist";
import { RING_RECORD, RingWork, type FloatList } from "./ringwork";
import { PAGE_FRAGMENT, PAGE_VERTEX, RING_FRAGMENT, RING_VERTEX } from "./shaders";

export const ATLAS_SIZE = 2048;
export const RING_WIDTH = 4096;
export const RING_HEIGHT = 2048;
export const MAX_ATLAS_SIZE = 8192;

export interface ListToRender {
  data: Float32Array;
  count: number;
  x: number;
  y: number;
}

/** What the stage draws with: the WebGL2 renderer or its Canvas 2D stand-in. */
export interface StageRenderer extends DrawResources {
  readonly kind: "webgl2" | "canvas2d";
  readonly canvas: HTMLCanvasElement;
  onReset: () => void;
  frames: number;
  drawCalls: number;
  resize(width: number, height: number): void;
  render(lists: ListToRender[]): void;
  readPixels(x: number, y: number, width: number, height: number): Uint8Array;
}

type Gl = WebGL2RenderingContext;

export class Renderer implements StageRenderer {
  readonly kind = "webgl2";
  readonly paintUploads = true;
  readonly gl: Gl;
  readonly atlas: ManagedAtlas;
  readonly ring: ManagedAtlas;
  readonly ringWork = new RingWork();
  onReset: () => void = () => undefined;
  frames = 0;
  /** Draw calls of the last render, ring pass included. */
  drawCalls = 0;
  private imageTexture: WebGLTexture;
  private ringTexture: WebGLTexture;
  private readonly ringFramebuffer: WebGLFramebuffer;
  private readonly pageProgram: WebGLProgram;
  private readonly ringProgram: WebGLProgram;
  private readonly pageVao: WebGLVertexArrayObject;
  private readonly ringVao: WebGLVertexArrayObject;
  private readonly instanceBuffer: WebGLBuffer;
  private readonly ringBuffer: WebGLBuffer;
  private instances = new Float32Array(256 * INSTANCE_FLOATS);
  private instanceBytes = 0;
  private ringBytes = 0;
  private readonly scratch: HTMLCanvasElement;
  private readonly scratchCtx: CanvasRenderingContext2D;

  constructor(readonly canvas: HTMLCanvasElement) {
    const gl = canvas.getContext("webgl2", {
      antialias: false,
      depth: false,
      stencil: false,
      alpha: true,
      premultipliedAlpha: true,
    });
    if (!gl) throw new Error("WebGL2 unavailable");
    this.gl = gl;
    const maxSide = Math.min(MAX_ATLAS_SIZE, gl.getParameter(gl.MAX_TEXTURE_SIZE) as number);
    this.pageProgram = program(gl, PAGE_VERTEX, PAGE_FRAGMENT);
    this.ringProgram = program(gl, RING_VERTEX, RING_FRAGMENT);
    this.imageTexture = this.texture(ATLAS_SIZE, ATLAS_SIZE, gl.LINEAR);
    this.ringTexture = this.texture(RING_WIDTH, RING_HEIGHT, gl.NEAREST);
    this.ringFramebuffer = gl.createFramebuffer()!;
    this.attachRing();
    this.clearRing();
    this.atlas = new ManagedAtlas("image", ATLAS_SIZE, ATLAS_SIZE, maxSide, {
      storage: (w, h) => {
        gl.deleteTexture(this.imageTexture);
        this.imageTexture = this.texture(w, h, gl.LINEAR);
      },
      lost: () => this.onReset(),
    });
    this.ring = new ManagedAtlas("plot", RING_WIDTH, RING_HEIGHT, maxSide, {
      storage: (w, h) => {
        gl.deleteTexture(this.ringTexture);
        this.ringTexture = this.texture(w, h, gl.NEAREST);
        this.attachRing();
      },
      lost: () => {
        this.clearRing();
        this.ringWork.reset();
        this.onReset();
      },
    });
    this.instanceBuffer = gl.createBuffer()!;
    this.pageVao = this.vertexArray(this.instanceBuffer, 6, INSTANCE_FLOATS);
    this.ringBuffer = gl.createBuffer()!;
    this.ringVao = this.vertexArray(this.ringBuffer, 4, RING_RECORD);
    this.scratch = document.createElement("canvas");
    this.scratch.width = 256;
    this.scratch.height = 256;
    // Painted on the CPU: where the engine would rasterise this canvas with software GL too, every
    // upload from it costs a readback several times the paint.
    this.scratchCtx = this.scratch.getContext("2d", { willReadFrequently: true })!;
  }

  get imageGeneration(): number {
    return this.atlas.generation;
  }

  get ringGeneration(): number {
    return this.ring.generation;
  }

  resize(width: number, height: number): void {
    if (this.canvas.width !== width) this.canvas.width = width;
    if (this.canvas.height !== height) this.canvas.height = height;
  }

  allocate(atlas: "image" | "ring", width: number, height: number): Region | null {
    return (atlas === "ring" ? this.ring : this.atlas).allocate(width, height, this.frames);
  }

  paintRegion(
    region: Region,
    width: number,
    height: number,
    dpr: number,
    paint: (ctx: CanvasRenderingContext2D, w: number, h: number) => void,
  ): void {
    const pw = Math.min(region.width, Math.round(width * dpr));
    const ph = Math.min(region.height, Math.round(height * dpr));
    if (pw < 1 || ph < 1) return;
    const c = this.scratch;
    if (c.width < pw || c.height < ph) {
      c.width = Math.max(c.width, pw);
      c.height = Math.max(c.height, ph);
    }
    const ctx = this.scratchCtx;
    ctx.save();
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.clearRect(0, 0, pw, ph);
    ctx.beginPath();
    ctx.rect(0, 0, pw, ph);
    ctx.clip();
    ctx.scale(dpr, dpr);
    try {
      paint(ctx, width, height);
    } finally {
      ctx.restore();
    }
    const gl = this.gl;
    gl.bindTexture(gl.TEXTURE_2D, this.imageTexture);
    gl.pixelStorei(gl.UNPACK_PREMULTIPLY_ALPHA_WEBGL, true);
    gl.texSubImage2D(gl.TEXTURE_2D, 0, region.x, region.y, pw, ph, gl.RGBA, gl.UNSIGNED_BYTE, c);
    gl.pixelStorei(gl.UNPACK_PREMULTIPLY_ALPHA_WEBGL, false);
  }

  render(lists: ListToRender[]): void {
    const gl = this.gl;
    this.frames++;
    this.drawCalls = 0;
    if (!this.ringWork.empty) this.ringPass();
    const total = lists.reduce((n, l) => n + l.count, 0);
    if (total * INSTANCE_FLOATS > this.instances.length) {
      this.instances = new Float32Array(
        Math.max(total, (2 * this.instances.length) / INSTANCE_FLOATS) * INSTANCE_FLOATS,
      );
    }
    let at = 0;
    for (const l of lists) {
      const n = l.count * INSTANCE_FLOATS;
      this.instances.set(l.data.subarray(0, n), at);
      for (let i = at; i < at + n; i += INSTANCE_FLOATS) {
        this.instances[i] += l.x;
        this.instances[i + 1] += l.y;
        this.instances[i + 5] += l.x;
        this.instances[i + 6] += l.y;
      }
      at += n;
    }
    gl.bindFramebuffer(gl.FRAMEBUFFER, null);
    gl.viewport(0, 0, this.canvas.width, this.canvas.height);
    gl.disable(gl.BLEND);
    gl.clearColor(0, 0, 0, 0);
    gl.clear(gl.COLOR_BUFFER_BIT);
    if (total === 0) return;
    this.upload(this.instanceBuffer, this.instances.subarray(0, at), "instanceBytes");
    gl.useProgram(this.pageProgram);
    gl.uniform2f(this.uniform(this.pageProgram, "uTarget"), this.canvas.width, this.canvas.height);
    gl.activeTexture(gl.TEXTURE0);
    gl.bindTexture(gl.TEXTURE_2D, this.imageTexture);
    gl.uniform1i(this.uniform(this.pageProgram, "uAtlas"), 0);
    gl.uniform2f(this.uniform(this.pageProgram, "uAtlasSize"), this.atlas.shelf.width, this.atlas.shelf.height);
    gl.activeTexture(gl.TEXTURE1);
    gl.bindTexture(gl.TEXTURE_2D, this.ringTexture);
    gl.uniform1i(this.uniform(this.pageProgram, "uRing"), 1);
    gl.uniform1f(this.uniform(this.pageProgram, "uRingHeight"), this.ring.shelf.height);
    gl.enable(gl.BLEND);
    gl.blendFunc(gl.ONE, gl.ONE_MINUS_SRC_ALPHA);
    gl.bindVertexArray(this.pageVao);
    gl.drawArraysInstanced(gl.TRIANGLES, 0, 6, total);
    this.drawCalls++;
    gl.bindVertexArray(null);
  }

  /** Straight-alpha RGBA of a page area in device px, top row first. */
  readPixels(x: number, y: number, width: number, height: number): Uint8Array {
    const gl = this.gl;
    gl.bindFramebuffer(gl.FRAMEBUFFER, null);
    const raw = new Uint8Array(width * height * 4);
    gl.readPixels(x, this.canvas.height - y - height, width, height, gl.RGBA, gl.UNSIGNED_BYTE, raw);
    const out = new Uint8Array(raw.length);
    for (let row = 0; row < height; row++) {
      const src = (height - 1 - row) * width * 4;
      for (let i = 0; i < width * 4; i += 4) {
        const a = raw[src + i + 3];
        const dst = row * width * 4 + i;
        for (let c = 0; c < 3; c++) out[dst + c] = a ? Math.min(255, Math.round((raw[src + i + c] * 255) / a)) : 0;
        out[dst + 3] = a;
      }
    }
    return out;
  }

  private ringPass(): void {
    const gl = this.gl;
    const w = this.ringWork;
    gl.bindFramebuffer(gl.FRAMEBUFFER, this.ringFramebuffer);
    gl.viewport(0, 0, this.ring.shelf.width, this.ring.shelf.height);
    gl.useProgram(this.ringProgram);
    gl.uniform2f(this.uniform(this.ringProgram, "uRingSize"), this.ring.shelf.width, this.ring.shelf.height);
    gl.bindVertexArray(this.ringVao);
    gl.disable(gl.BLEND);
    this.ringDraw(w.clears, 0);
    gl.enable(gl.BLEND);
    gl.blendFunc(gl.ONE, gl.ONE_MINUS_SRC_ALPHA);
    this.ringDraw(w.grid, 1);
    this.ringDraw(w.bands, 2);
    this.ringDraw(w.lines, 1);
    gl.bindVertexArray(null);
    w.reset();
  }

  private ringDraw(list: FloatList, mode: number): void {
    if (list.count === 0) return;
    const gl = this.gl;
    this.upload(this.ringBuffer, list.data.subarray(0, list.count * RING_RECORD), "ringBytes");
    gl.uniform1i(this.uniform(this.ringProgram, "uMode"), mode);
    gl.drawArraysInstanced(gl.TRIANGLES, 0, 6, list.count);
    this.drawCalls++;
  }

  private upload(buffer: WebGLBuffer, data: Float32Array, size: "instanceBytes" | "ringBytes"): void {
    const gl = this.gl;
    gl.bindBuffer(gl.ARRAY_BUFFER, buffer);
    if (data.byteLength > this[size]) {
      const bytes = Math.max(data.byteLength, this[size] * 2);
      gl.bufferData(gl.ARRAY_BUFFER, bytes, gl.DYNAMIC_DRAW);
      this[size] = bytes;
    }
    gl.bufferSubData(gl.ARRAY_BUFFER, 0, data);
  }

  private readonly uniforms = new Map<string, WebGLUniformLocation | null>();

  private uniform(p: WebGLProgram, name: string): WebGLUniformLocation | null {
    const key = `${p === this.pageProgram ? "page" : "ring"}:${name}`;
    if (!this.uniforms.has(key)) this.uniforms.set(key, this.gl.getUniformLocation(p, name));
    return this.uniforms.get(key)!;
  }

  private texture(w: number, h: number, filter: number): WebGLTexture {
    const gl = this.gl;
    const t = gl.createTexture()!;
    gl.bindTexture(gl.TEXTURE_2D, t);
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA8, w, h, 0, gl.RGBA, gl.UNSIGNED_BYTE, null);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, filter);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, filter);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
    return t;
  }

  private attachRing(): void {
    const gl = this.gl;
    gl.bindFramebuffer(gl.FRAMEBUFFER, this.ringFramebuffer);
    gl.framebufferTexture2D(gl.FRAMEBUFFER, gl.COLOR_ATTACHMENT0, gl.TEXTURE_2D, this.ringTexture, 0);
    gl.bindFramebuffer(gl.FRAMEBUFFER, null);
  }

  private clearRing(): void {
    const gl = this.gl;
    gl.bindFramebuffer(gl.FRAMEBUFFER, this.ringFramebuffer);
    gl.clearColor(0, 0, 0, 0);
    gl.clear(gl.COLOR_BUFFER_BIT);
    gl.bindFramebuffer(gl.FRAMEBUFFER, null);
  }

  private vertexArray(buffer: WebGLBuffer, attributes: number, stride: number): WebGLVertexArrayObject {
    const gl = this.gl;
    const vao = gl.createVertexArray()!;
    gl.bindVertexArray(vao);
    gl.bindBuffer(gl.ARRAY_BUFFER, buffer);
    for (let i = 0; i < attributes; i++) {
      gl.enableVertexAttribArray(i);
      gl.vertexAttribPointer(i, 4, gl.FLOAT, false, stride * 4, i * 16);
      gl.vertexAttribDivisor(i, 1);
    }
    gl.bindVertexArray(null);
    return vao;
  }
}

function program(gl: Gl, vs: string, fs: string): WebGLProgram {
  const p = gl.createProgram()!;
  for (const [type, src] of [
    [gl.VERTEX_SHADER, vs],
    [gl.FRAGMENT_SHADER, fs],
  ] as const) {
    const s = gl.createShader(type)!;
    gl.shaderSource(s, src);
    gl.compileShader(s);
    if (!gl.getShaderParameter(s, gl.COMPILE_STATUS))
      throw new Error(gl.getShaderInfoLog(s) ?? "shader compile failed");
    gl.attachShader(p, s);
  }
  gl.linkProgram(p);
  if (!gl.getProgramParameter(p, gl.LINK_STATUS)) throw new Error(gl.getProgramInfoLog(p) ?? "program link failed");
  return p;
}
