import { beforeEach, describe, expect, it, vi } from 'vitest';

// Stand-ins for the model doorway and the engine client the readiness checks drive.
const s = vi.hoisted(() => ({
  tier: null as string | null,
  written: [] as string[],
  download: vi.fn(async (_tier: string, progress: (p: { percent: number }) => void) => progress({ percent: 40 })),
  cancel: vi.fn(async () => {}),
  pathForTier: vi.fn(async (tier: string) => `/models/${tier}.gguf`),
}));
vi.mock('../index', () => ({
  DOWNLOAD_FAILED_MESSAGE: 'The download failed.',
  MODELS_CHANGED_EVENT: 'models-changed',
  awaitEngineInstalled: async () => true,
  cloudProviderOf: (tier: string | null) => (tier?.startsWith('cloud:') ? tier.slice(6) : null),
  defaultTier: () => 'small',
  deviceClass: () => 'cpu',
  dispatch: () => {},
  downloadEngine: async () => {},
  downloadModel: (tier: string, progress: (p: { percent: number }) => void) => s.download(tier, progress),
  engineInstalled: async () => true,
  isCancelError: (e: unknown) => e instanceof Error && e.message === 'cancelled',
  measuredRate: () => null,
  readModelTier: () => s.tier,
  writeModelTier: (tier: string) => {
    s.written.push(tier);
    s.tier = tier;
  },
}));
vi.mock('../../../base/bridge/clients', () => ({
  cloud: { list: async () => [{ id: 'openai', label: 'OpenAI' }] },
  engine: {
    modelPathForTier: (tier: string) => s.pathForTier(tier),
    modelStatus: async () => [],
    gpuStatus: async () => ({ free_vram_mib: 0 }),
    cancelDownload: () => s.cancel(),
  },
  shell: { systemSpecs: async () => ({ total_ram_gb: 8 }) },
}));

const { ChatReadiness, CANCEL_FAILED_MESSAGE } = await import('./readiness.svelte');

beforeEach(() => {
  s.tier = null;
  s.written = [];
  s.download.mockClear();
  s.pathForTier.mockClear();
});

describe('chat readiness', () => {
  it.each([
    ['a local model', 'small', { modelPath: '/models/small.gguf', providerId: null, ready: true }],
    ['a cloud model, which needs no file', 'cloud:openai', { modelPath: null, providerId: 'openai', ready: true }],
    ['no model yet', null, { modelPath: null, providerId: null, ready: false }],
  ])('reads %s', async (_, tier, want) => {
    s.tier = tier;
    const rd = new ChatReadiness();
    await Promise.all([rd.checkEngine(), rd.resolveModel()]);
    expect({ modelPath: rd.modelPath, providerId: rd.providerId, ready: rd.ready }).toEqual(want);
  });

  it('shows why the chosen model cannot be found', async () => {
    s.tier = 'large';
    s.pathForTier.mockRejectedValueOnce(new Error('The model file is missing.'));
    const rd = new ChatReadiness();
    await rd.resolveModel();
    expect([rd.modelPath, rd.modelError]).toEqual([null, 'The model file is missing.']);
  });

  it('makes a downloaded model the chosen one only when none was chosen', async () => {
    const rd = new ChatReadiness();
    await rd.getChatModel();
    expect(s.written).toEqual(['small']);
    expect(rd.modelPath).toBe('/models/small.gguf');
    expect([rd.modelProgress, rd.downloadTier, rd.error]).toEqual([null, null, '']);
    s.tier = 'large';
    await rd.getChatModel();
    expect(s.written).toEqual(['small']);
  });

  it.each([
    ['a failed download says so', new Error('network down'), 'The download failed.'],
    ['a cancelled one stays quiet', new Error('cancelled'), ''],
  ])('%s', async (_, failure, want) => {
    s.download.mockRejectedValueOnce(failure);
    const rd = new ChatReadiness();
    await rd.getChatModel();
    expect(rd.error).toBe(want);
    expect(rd.modelProgress).toBeNull();
  });

  it('cancels only a running download, and says when the cancel failed', async () => {
    const rd = new ChatReadiness();
    await rd.cancelModelDownload();
    expect(s.cancel).not.toHaveBeenCalled();
    rd.downloadTier = 'small';
    s.cancel.mockRejectedValueOnce(new Error('gone'));
    await rd.cancelModelDownload();
    expect(rd.error).toBe(CANCEL_FAILED_MESSAGE);
  });
});
