// The page's only road to the native side: the object that the native bridge injects at document start.

export interface NativeEvent<T> {
  event: string;
  payload: T;
}

export type Unlisten = () => void;

interface InjectedBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (e: NativeEvent<unknown>) => void, target?: string): Promise<Unlisten>;
  emit(event: string, payload?: unknown): Promise<void>;
  emitTo(target: string, event: string, payload?: unknown): Promise<void>;
}

declare global {
  interface Window {
    __VELK__?: InjectedBridge;
  }
}

function injected(): InjectedBridge {
  const bridge = window.__VELK__;
  if (!bridge) throw "native bridge unavailable";
  return bridge;
}

// Resolves with the reply value; rejects with the command's error text.
export async function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return (await injected().invoke(cmd, args)) as T;
}

// With `target` (a window label), the handler hears only the events sent to every window or to that one.
export async function listen<T>(
  event: string,
  handler: (e: NativeEvent<T>) => void,
  target?: string,
): Promise<Unlisten> {
  return injected().listen(event, handler as (e: NativeEvent<unknown>) => void, target);
}

// Like listen, but the handler runs for the first event only.
export async function once<T>(
  event: string,
  handler: (e: NativeEvent<T>) => void,
  target?: string,
): Promise<Unlisten> {
  let unlisten: Unlisten | undefined;
  let fired = false;
  unlisten = await listen<T>(event, (e) => {
    if (fired) return;
    fired = true;
    unlisten?.();
    handler(e);
  }, target);
  // The event may have come before listen resolved.
  if (fired) unlisten();
  return unlisten;
}

export async function emit(event: string, payload?: unknown): Promise<void> {
  await injected().emit(event, payload);
}

// Sends the event to the window labelled `target` only.
export async function emitTo(target: string, event: string, payload?: unknown): Promise<void> {
  await injected().emitTo(target, event, payload);
}

export function portraitUrl(npcId: number | string): string {
  return `portrait://localhost/${encodeURIComponent(String(npcId))}.png`;
}

export function startDragging(): Promise<void> {
  return invoke<void>("plugin:window|start_dragging");
}
