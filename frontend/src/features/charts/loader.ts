type Runtime = typeof import('./echartsRuntime');

let loading: Promise<Runtime['echarts']> | null = null;

/** The chart library, loaded once for the whole application. */
export function loadECharts(): Promise<Runtime['echarts']> {
  loading ??= import('./echartsRuntime').then((m) => m.echarts);
  loading.catch(() => (loading = null));
  return loading;
}
