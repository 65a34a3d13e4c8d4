// The service's voice API and the preview synthesis request.
import { accountStore } from "../service/accountState";
import { serverConnection, serviceAuthHeaders, serviceFetch } from "../service/serverConnection";
import { CLIENT_PROTOCOL_VERSION, CLIENT_VERSION } from "../service/constants";
import { previewSentence, voiceLanguages, type CatalogVoice, type VoiceCatalog } from "./presetVoices";

export const VOICE_TIMEOUT_MS = 40_000;
export const VOICE_FILE_MAX_BYTES = 16 * 1024 * 1024;
const VOICE_FILE_SUFFIXES = [".wav", ".webm", ".mp3", ".ogg", ".flac"];

export class VoiceServiceError extends Error {
  readonly code: string;
  constructor(code: string, message = code) {
    super(message);
    this.name = "VoiceServiceError";
    this.code = code;
  }
}

interface Scope {
  userId: string | null;
  token: string | null;
  baseUrl: string;
}

function currentScope(): Scope {
  const a = accountStore.get();
  return { userId: a.userId, token: a.authToken, baseUrl: serverConnection.get().serverBaseUrl };
}

const sameScope = (a: Scope, b: Scope) => a.userId === b.userId && a.baseUrl === b.baseUrl;

async function voiceRequest<T>(
  method: "GET" | "POST",
  path: string,
  body?: unknown,
  timeoutMs = VOICE_TIMEOUT_MS,
): Promise<T> {
  const scope = currentScope();
  if (!scope.baseUrl) throw new VoiceServiceError("VOICE_UNAVAILABLE");
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), timeoutMs);
  try {
    const headers: Record<string, string> = {
      "content-type": "application/json",
      "x-client-protocol-version": CLIENT_PROTOCOL_VERSION,
      "x-client-version": CLIENT_VERSION,
      ...serviceAuthHeaders(scope.token, scope.userId),
    };
    const response = await serviceFetch(`${scope.baseUrl}${path}`, {
      method,
      headers,
      body: method === "POST" ? JSON.stringify(body ?? {}) : undefined,
      signal: controller.signal,
    });
    if (response.status === 404 && method === "GET" && path === "/v1/voices") {
      throw new VoiceServiceError(sameScope(scope, currentScope()) ? "VOICE_CATALOG_UNAVAILABLE" : "AUTH_REQUIRED");
    }
    let json: unknown = null;
    try {
      json = await response.json();
    } catch {
      json = null;
    }
    if (!sameScope(scope, currentScope())) throw new VoiceServiceError("AUTH_REQUIRED");
    const envelope = (typeof json === "object" && json !== null ? json : {}) as {
      result?: unknown;
      error?: { code?: unknown; message?: unknown };
    };
    if (!response.ok || envelope.error || !("result" in envelope) || envelope.result === undefined) {
      const code =
        typeof envelope.error?.code === "string" && envelope.error.code ? envelope.error.code : "VOICE_UNAVAILABLE";
      const message = typeof envelope.error?.message === "string" ? envelope.error.message : code;
      throw new VoiceServiceError(code, message);
    }
    return envelope.result as T;
  } finally {
    clearTimeout(timer);
  }
}

export const listVoices = () => voiceRequest<VoiceCatalog>("GET", "/v1/voices");
export const refreshVoice = (id: string) => voiceRequest<CatalogVoice>("GET", `/v1/voices/${encodeURIComponent(id)}`);
export const renameVoice = (id: string, name: string) =>
  voiceRequest<CatalogVoice>("POST", `/v1/voices/${encodeURIComponent(id)}`, { name });
export const deleteVoice = (id: string) =>
  voiceRequest<unknown>("POST", `/v1/voices/${encodeURIComponent(id)}/delete`, {});

/** Checks a chosen or recorded file before it is read; throws the refusal. */
export function checkVoiceFile(name: string, size: number): void {
  if (size <= 0 || size > VOICE_FILE_MAX_BYTES) throw new VoiceServiceError("VOICE_FILE_SIZE");
  const lower = name.toLowerCase();
  if (!VOICE_FILE_SUFFIXES.some((s) => lower.endsWith(s))) throw new VoiceServiceError("VOICE_FILE_FORMAT");
}

export interface CreateVoiceInput {
  operationId: string;
  name: string;
  language: string;
  consent: boolean;
  file: Blob & { name?: string };
  filename?: string;
}

function blobToBase64(blob: Blob): Promise<string> {
  return blob.arrayBuffer().then((buffer) => {
    const bytes = new Uint8Array(buffer);
    let binary = "";
    for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    return btoa(binary);
  });
}

export async function createVoice(input: CreateVoiceInput): Promise<CatalogVoice> {
  const filename = input.filename ?? input.file.name ?? "";
  checkVoiceFile(filename, input.file.size);
  const scope = currentScope();
  try {
    const audio = await blobToBase64(input.file);
    if (!sameScope(scope, currentScope())) throw new VoiceServiceError("AUTH_REQUIRED");
    return await voiceRequest<CatalogVoice>("POST", "/v1/voices", {
      operationId: input.operationId,
      name: input.name,
      language: input.language,
      filename,
      consent: input.consent,
      audio,
    });
  } catch (error) {
    if (error instanceof VoiceServiceError) throw error;
    throw new VoiceServiceError("VOICE_CREATE_UNCERTAIN", error instanceof Error ? error.message : String(error));
  }
}

/** A sample of a voice speaking the preview sentence of `language` (Base64 WAV). */
export async function previewVoice(voice: CatalogVoice, language: string = voice.language): Promise<string> {
  const text = previewSentence(language);
  if (!text || !voiceLanguages(voice).includes(language)) throw new VoiceServiceError("VOICE_LANGUAGE_UNSUPPORTED");
  const result = await voiceRequest<{ audio?: unknown }>("POST", "/v1/tts/synthesize", {
    protocolVersion: CLIENT_PROTOCOL_VERSION,
    role: "speak",
    targetLanguage: language,
    language,
    text,
    voiceId: voice.id,
    speed: "normal",
    format: "wav",
    sampleRate: 24000,
  });
  if (typeof result?.audio !== "string" || result.audio === "") throw new VoiceServiceError("VOICE_UNAVAILABLE");
  return result.audio;
}

export function newOperationId(): string {
  return crypto.randomUUID();
}
